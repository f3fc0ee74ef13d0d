// The daemon's side of the control socket "<dir>/control".
//
// Each connecting process is checked by the socket's peer credentials (root
// or the daemon's own user only; any other peer is refused and one line
// logged). An attached client gets host processes that stand for it: one
// default process, and one for each process it creates. Each of its threads
// has a connection of its own, served by a thread of the daemon that runs
// the client's calls as a host task named like the client's thread; user
// addresses in those calls are the client's (process_vm_readv/writev on the
// peer's pid), its regular files arrive open (SCM_RIGHTS).
//
// When a client goes away (its anchor connection closes, on detach or when
// the process dies), its blocking calls get a host SIGKILL, its descriptors
// are closed, and once its last call has returned its host processes are
// destroyed. Sessions it started stay in the driver, stoppable by the next
// agent.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

struct control_peer {
  pid_t pid;
  uid_t uid;
  gid_t gid;
};
// A daemon-level request (serve-cli's handler): a JSON text in, a JSON text out.
using control_request_handler = std::function<std::string(const std::string &request, const control_peer &)>;
struct control_server;

// Creates the socket at `socket_path` (mode 0600; an existing file there is
// an error) and serves it on threads of its own. None with *error set on
// failure.
control_server *control_server_start(const std::string &socket_path, control_request_handler handler,
                                     std::string *error);
// Stops accepting, ends every call (clients' sessions with lent threads
// still inside the driver are stopped), frees every peer's state and
// removes the socket. Tolerates none.
void control_server_stop(control_server *server);

// For tests: attached clients whose state is not yet freed, and calls being
// served right now.
int control_server_clients(control_server *server);
int control_server_calls_in_progress(control_server *server);
// Clients that have gone whose calls have not all returned yet.
int control_server_clients_gone(control_server *server);
