// Sending and receiving the control socket's messages (see wire.h).
#include "serve/wire.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

// Both directions loop until a whole message has moved, because one call may transfer fewer bytes
// than asked. Sending gathers header and payload into one sendmsg; receiving reads the header
// first, since its len tells how much payload follows, and collects a passed file along the way.
// An error part-way leaves the stream inside a message, so the connection cannot carry another
// one.
int wire_send(int sock, wire_header h, const void *payload, size_t len, int fd) {
  if (len > WIRE_MAX_PAYLOAD) return -EMSGSIZE;
  h.magic = WIRE_MAGIC;
  h.version = WIRE_VERSION;
  h.len = (uint32_t)len;
  struct iovec iov[2] = {{&h, sizeof(h)}, {const_cast<void *>(payload), len}};
  struct msghdr msg;
  memset(&msg, 0, sizeof(msg));
  msg.msg_iov = iov;
  msg.msg_iovlen = len ? 2 : 1;
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  if (fd >= 0) {
    memset(control, 0, sizeof(control));
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    struct cmsghdr *c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(c), &fd, sizeof(int));
  }
  size_t total = sizeof(h) + len;
  size_t sent = 0;
  while (sent < total) {
    ssize_t n = sendmsg(sock, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    sent += (size_t)n;
    if (sent == total) break;
    // A partial send: the file went with the first byte; move the vectors on.
    msg.msg_control = nullptr;
    msg.msg_controllen = 0;
    size_t skip = (size_t)n;
    // With a 56-byte header and a 100-byte payload, a send of 70 bytes drops the header's vector,
    // leaves skip at 14, and resumes at payload byte 14 with 86 to go.
    while (msg.msg_iovlen && skip >= msg.msg_iov[0].iov_len) {
      skip -= msg.msg_iov[0].iov_len;
      msg.msg_iov++;
      msg.msg_iovlen--;
    }
    if (msg.msg_iovlen) {
      msg.msg_iov[0].iov_base = (char *)msg.msg_iov[0].iov_base + skip;
      msg.msg_iov[0].iov_len -= skip;
    }
  }
  return 0;
}

// Closes every file of the ancillary data except the first, which is
// returned (or -1).
static int take_files(struct msghdr *msg) {
  int kept = -1;
  for (struct cmsghdr *c = CMSG_FIRSTHDR(msg); c; c = CMSG_NXTHDR(msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    // cmsg_len counts the control header too, so that is taken off first: 8 remaining bytes mean
    // two 4-byte descriptors.
    size_t n = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < n; i++) {
      int f;
      memcpy(&f, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
      if (kept < 0)
        kept = f;
      else
        close(f);
    }
  }
  return kept;
}

// *file must come in as -1 or an open descriptor, and the first file to arrive is kept across
// calls. On an error it may already be set, and closing it is left to the caller.
static int recv_all(int sock, void *buf, size_t len, int *file) {
  size_t got = 0;
  while (got < len) {
    struct iovec iov = {(char *)buf + got, len - got};
    struct msghdr msg;
    memset(&msg, 0, sizeof(msg));
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    ssize_t n = recvmsg(sock, &msg, MSG_CMSG_CLOEXEC);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    if (msg.msg_controllen) {
      int f = take_files(&msg);
      if (f >= 0) {
        if (*file < 0)
          *file = f;
        else
          close(f);
      }
    }
    if (n == 0) return -ECONNRESET;
    got += (size_t)n;
  }
  return 0;
}

int wire_recv(int sock, wire_header *h, std::string *payload, int *fd) {
  int file = -1;
  int r = recv_all(sock, h, sizeof(*h), &file);
  // Checked before the resize, so a bad length never sizes the buffer.
  if (r == 0 && (h->magic != WIRE_MAGIC || h->version != WIRE_VERSION || h->len > WIRE_MAX_PAYLOAD))
    r = -EPROTO;
  if (r == 0) {
    payload->resize(h->len);
    if (h->len) r = recv_all(sock, payload->data(), h->len, &file);
  }
  // After a failure the caller gets -1 in *fd and owns nothing.
  if (r != 0 || !fd) {
    if (file >= 0) close(file);
    file = -1;
  }
  if (fd) *fd = file;
  return r;
}
