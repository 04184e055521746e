"""The fault knobs: each names one way a receiver can misbehave."""

# Applied to the GET /info response.
INFO = {
    "info_status_404",           # status 404, no body
    "info_status_404_once",      # the first GET /info only: status 404, no body
    "info_empty_body",           # status 200, empty body
    "content_length_text",       # Content-Length: abc
    "content_length_negative",   # Content-Length: -5
    "content_length_huge",       # Content-Length far beyond any buffer
    "header_oversized",          # a head longer than 64 KiB
    "close_mid_body",            # head and half the body, then the connection closes
}
# Applied to the pair-setup exchange.
PAIRING = {
    "m2_status_470",             # M1 answered with 470
    "m2_wrong_state",            # M2 carries state 3
    "m4_no_proof",               # M4 without the server proof
    "m4_bad_proof",              # M4 with one proof byte flipped
}
# Applied to the first encrypted response.
FRAMES = {
    "frame_bad_tag",             # one ciphertext bit flipped
    "frame_body_short",          # declares more body than the frame carries
    "frame_close_after_one_byte",  # one length byte, then the connection closes
}
ALL = INFO | PAIRING | FRAMES

DELIVERIES = ("whole", "bytewise", "split")
