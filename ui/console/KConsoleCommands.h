// The console's commands on the matched articles, shared by quelmar-tool (offline, one command
// per process) and by quelmar-cli (typed at its ":" prompt while it runs):
//
//   matches [-binaries|-complete|-text]
//                                 one line per row: number, status, subject, from, group,
//                                 number, pattern, folder, host (TAB-separated); the view
//                                 filters show status 2 and 3, 3, or 0 and 1 only
//   kill [-local] ROW...          kill the rows' subjects (permanent into "SKill"; -local:
//                                 "SKillLocal" and this process's local kills)
//   delete [-all] ROW...          mark read in the newsrc files, remove from the XNews folders
//   killdelete ROW...             Shift+K: local kills of the rows' subjects, then delete -all
//                                 of the same rows
//   markread [-all] ROW...        take out of the list, no file touched (key X)
//   drop ROW...                   mark read and take out, keeping what is read or still in its
//                                 folder (key R)
//   hide ROW... / unhide          hide rows from the listing / show every hidden row again
//   interest SUBJECT              record a subject of interest for the current group
//   sync mailboxes|folders|read|servers
//   newsreader                    start the newsreader ("XNewsExe" in "XNewsFolder")
//   nzb FILE...                   import NZB files into the XNews queues (Import NZB)
//   bodies [on|off]               whether the searches read article bodies: shown, or set and
//                                 written to "ReadBodies" of Config (a running session follows
//                                 from its next article)
//   postlist                      regroup the threads with or without the post list
//   save                          save the store (with the hidden rows)
//
// Rows are numbered from 1 in the matched list's order (the store's order after loading).
// The caller owns the controller and decides when the store is saved (Changed tells).
#pragma once

#include <functional>
#include <string>
#include <vector>

class KQuelmApp;

struct KConsoleCommandResult {
    int rc = 0;            // 0 done, 1 failed (the reason printed), 2 usage
    bool changed = false;  // the matched list changed: the store is to be saved
};

// Whether verb is one of the commands above.
bool IsMatchCommand(const std::string& verb);

// Runs args (verb first) on app. print receives every output line (rows and status lines go
// through the application interface, not here).
KConsoleCommandResult RunMatchCommand(KQuelmApp& app, const std::vector<std::string>& args,
                                      const std::function<void(const std::string&)>& print);

// The one-line usage of the commands, for error messages.
extern const char kMatchCommandUsage[];
