// Library start-up and shutdown. Start-up readies the process-wide state (locks, pools, the
// socket layer); shutdown empties the text pools. Both are idempotent and counted, so nested
// start-ups (the controller and a test fixture) pair up.
#pragma once

int LibraryStartup();
int LibraryShutdown();
bool LibraryStarted();
