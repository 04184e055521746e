"""The RTSP control side of the receiver emulator: plain RTSP, transient
pair-setup with an SRP-6a server, encrypted control frames and the recording
of every request. Written from the protocol, independent of the program."""
