// The commands of kov. Each returns the exit status, or throws usage_error
// (status 2) or failure (status 1).
#pragma once

extern const char kDemoUsage[];
extern const char kBackupUsage[];
extern const char kBackupFromUsage[];
extern const char kAttachUsage[];

int cmd_demo(int argc, char **argv);
int cmd_backup(int argc, char **argv);
// `kov backup --from DISK`: through a running daemon (kov_backup_from.cpp).
struct backup_args;
int cmd_backup_from(const backup_args &a);
int cmd_snapshot(int argc, char **argv);
int cmd_attach(int argc, char **argv);
extern const char kVersionUsage[];
int cmd_version(int argc, char **argv);
