// The link to a front end: a TCP connection to 127.0.0.1 on the -i port,
// carrying one frame per message (kind and length as 32-bit little-endian
// integers, then the text with its terminating zero byte). Frames can also
// be collected in a batch and sent in one write, with the same bytes.
#pragma once

#include <sys/types.h>

#include <cstddef>

// The link is written with write_all, which its users get from here too.
#include "base/file_io.h"

// Opens the link and stores it in front_end_fd; on failure writes
// "Unable to connect to interface\n" to standard error and exits with 1.
int connect_front_end(int port);

// Connects to 127.0.0.1 on the low 16 bits of `port`. A descriptor or -1.
int open_front_end_link(int port);

// Sends one frame. 0 when sent (or nothing to send), -1 when a write failed.
int send_message(int fd, int kind, const char* text);

// Frames collected between begin_frame_batch() and end_frame_batch() go to
// the link in one write when the outermost batch ends (or earlier, whenever
// the fixed batch buffer is full), instead of three writes each. The bytes
// on the link are those that send_message would write, in the same order.
// Batches nest; only the outermost end writes.
void begin_frame_batch();

// Ends a batch. 0 when the collected frames were sent (or nothing was due),
// -1 when the write failed: those frames are lost, as a failed send_message
// loses its frame.
int end_frame_batch();

// Writes the frames collected so far without ending the batch; 0 or -1 as
// end_frame_batch().
int flush_frame_batch();

// While a batch is open: appends the frame to it and returns 0, or -1 when
// writing out a full batch failed. Without a batch: send_message.
int queue_message(int fd, int kind, const char* text);
