// The commands of kov. Each returns the exit status, or throws usage_error
// (status 2) or failure (status 1).
#pragma once

extern const char kDemoUsage[];
extern const char kBackupUsage[];
extern const char kAttachUsage[];

int cmd_demo(int argc, char **argv);
int cmd_backup(int argc, char **argv);
int cmd_attach(int argc, char **argv);
