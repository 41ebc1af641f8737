// Writing to a socket with a time limit.
#pragma once

// Writes all `length` bytes to `socket`, retrying 1 ms apart while the socket
// is not ready (EAGAIN) or a write is interrupted (EINTR). Returns `length`
// once everything is written, -2 when more than the limit (seconds plus
// microseconds) has passed, or the failed write's result (0 or negative)
// after its error line.
int SockWriteTimeout(int socket, const void* bytes, int length, long seconds, long microseconds);
