// The replicas' files: every replica disk of the driver ("kov<ID>") is shown
// as a file of a frontend from the moment the driver adds its disk until it
// deletes it, without any polling: the host tells us (host/disk.h).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

class frontend;

// Called after a replica's file was added or removed, in the context of the
// disk event: inside driver code, so it must not block (hand slow work,
// such as an NBD export, to a thread of its own).
using replica_change_fn = std::function<void(int id, bool added, const std::string &name, uint64_t size_bytes)>;

// Starts following the replicas into `fe`. One follower at a time.
void replica_files_follow(frontend *fe, replica_change_fn changed = {});
// Stops following; returns once no event is being handled. The files shown
// stay until the frontend stops.
void replica_files_unfollow();
// "kov12" -> 12; 0 for any other name.
int replica_id_of(const std::string &name);
