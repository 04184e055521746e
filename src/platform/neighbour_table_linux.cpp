/*
 * Copies the kernel's ARP table, header line included, into a string.
 */
#include "platform/neighbour_table.h"

#include <fstream>
#include <sstream>

std::string read_neighbour_table_text() {
  std::ifstream in("/proc/net/arp");
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}
