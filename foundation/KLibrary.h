// Library start-up and shutdown. Start-up readies the process-wide state (locks, pools, the
// socket layer); shutdown empties the string and number pools and closes the trace file. Both are
// idempotent and counted, so nested start-ups (the controller and a test fixture) pair up.
//
// The locks of the shared texts (number pool, string pool, escape text, trace, trace file) are
// objects with static storage, constructed before main, so every helper is safe from any thread
// even before start-up and after shutdown; start-up does not have to create them.
#pragma once

int LibraryStartup();
int LibraryShutdown();
bool LibraryStarted();
