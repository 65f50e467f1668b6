// The link to a front end: a TCP connection to 127.0.0.1 on the -i port,
// carrying one frame per message (kind and length as 32-bit little-endian
// integers, then the text with its terminating zero byte).
#pragma once

#include <sys/types.h>

#include <cstddef>

// Opens the link and stores it in front_end_fd; on failure writes
// "Unable to connect to interface\n" to standard error and exits with 1.
int connect_front_end(int port);

// Connects to 127.0.0.1 on the low 16 bits of `port`. A descriptor or -1.
int open_front_end_link(int port);

// Sends one frame. 0 when sent (or nothing to send), -1 when a write failed.
int send_message(int fd, int kind, const char* text);

// Writes `count` bytes, retrying on EINTR/EAGAIN. Bytes written (short only
// when a write wrote nothing), or -1.
ssize_t write_all(int fd, const void* bytes, std::size_t count);
