#pragma once
// The receiver list on the left of the console: a double click on a line puts
// that receiver's address and name into the fields and switches the source to
// loopback capture of the default output. GTK thread only.
#include <gtk/gtk.h>

#include <cstdint>
#include <string>

#include "net/receiver_records.h"

// The address text for the IP field: the receiver's resolved endpoint (the
// preferred family first), else its first address with its port (7000 when 0).
[[nodiscard]] std::string receiver_endpoint_text(const ReceiverRecord& receiver, bool prefer_ipv6);
// The first non-empty of display name, host name and the two service names.
[[nodiscard]] std::string receiver_nickname_text(const ReceiverRecord& receiver);
void autofill_from_receiver(int64_t index, int line);
gboolean on_receiver_view_button_press(GtkWidget* widget, GdkEventButton* event, gpointer unused);
