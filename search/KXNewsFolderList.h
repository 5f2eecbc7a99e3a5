// The folder objects behind the search file's folder entries, and the helpers of the folder-list
// operations (KNewsSearchFile::GetFolderList, WriteFolders, SyncFolders).
#pragma once

#include <string>

class KNewsSearchFile;
class KXNewsFolder;
class KXNewsFolderEntry;

// The entry's folder object, made on first use from the entry's fields (a queue gets the queue
// format and its ".qdr" index) and owned by the entry: valid until the entry is destroyed (the
// search file's next Build that reloads folders, or a re-read of XNews's list for its entries).
// Null for a null entry.
KXNewsFolder* FolderOf(KXNewsFolderEntry* entry);

// XNews's folder file (Config "XNewsFoldersFile"), "/"-separated; "" when not set.
std::string XNewsFoldersFile(KNewsSearchFile* file);
// The default mailbox of a folder of that name: Config "XNewsFoldersDir", "/", the name made
// safe for a file name (folders/KSafeName.h), ".mbx".
std::string DefaultMailbox(KNewsSearchFile* file, const char* name);
