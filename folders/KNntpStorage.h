// The article store: saved articles as plain files in a tree of its own, a root directory, one
// directory per server, one per group below it, and in each group directory one text file per
// article ("<name>.txt", the article's text with CR LF line ends and its private headers) and
// "index.txt", one tab-separated line per stored article: Message-ID, Date, From, Subject,
// Lines, XRef, Number.
//
// Every stored article has a file of its own. A group folder is often named after a search and
// collects articles of several newsgroups, whose numbers repeat: a file is named by the
// article's number when that name is free, else by the number, "-" and the first free count from
// 2 ("2-2.txt"). An existing file is replaced only by the same article stored again (the same
// Message-ID), never by another article, and a file the store could not read is never replaced.
// Each index line ends with an eighth field, the name of the article's own file, so the index
// never points at another article's file. Values in the index have their TAB, CR and LF
// characters written as blanks (the line has no escaping).
//
// Server, group and article names come from servers and articles: they pass through
// SafeFileName (folders/KSafeName.h) before they name a directory or file, so none can leave the
// store ("..", "/", NUL and control characters never reach a path). Article files and the
// index are replaced atomically.
//
// Index entries are keyed by the Message-ID (the first field); lookups for an article use its
// Message-ID too (its name only when it has none), so an article stored twice keeps one entry.
//
// Ownership: the store owns its server folders, a server folder its group folders, a group
// folder its stored articles, a stored article its news article. Pointers stay valid until the
// owner removes them or is destroyed. A folder destroyed removes its directory when it is empty.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "foundation/KDirectory.h"
#include "foundation/KList.h"
#include "foundation/KNamedString.h"
#include "nntp/KNntpArticle.h"

class KNewsRC;
class KNntpStorageArticle;
class KNntpStorageGroup;
class KNntpStorageServer;

class KNntpStorageFolder : public KParentChildObject {
  public:
    // path: the folder's directory. name: the (already safe) directory name.
    KNntpStorageFolder(const char* name, KNntpStorageFolder* parent, const std::string& path);
    ~KNntpStorageFolder() override;

    KNntpStorageFolder* GetParent() const { return parent_; }
    KDirectory* GetDirectory() { return directory_.get(); }
    const std::string& Path() const { return path_; }

  protected:
    // The children, or an empty list while there are none (valid until the next change).
    KTmplList<KObject>* Children() { return GetChildren() ? GetChildren() : &none_; }

    KTmplList<KObject> none_;
    KNntpStorageFolder* parent_;
    std::string path_;
    std::unique_ptr<KDirectory> directory_;
    bool listed_ = false;
};

class KNntpStorage : public KNntpStorageFolder {
  public:
    explicit KNntpStorage(const char* rootDirectory);

    // The stored article, or null ("No Server" / "No Group" Warning). group and server null or
    // empty: the article's X-Group / X-Server, else "None".
    KNntpStorageArticle* AddArticle(KNntpArticle* article, const char* group, const char* server,
                                    int create);
    // 0, the first non-zero result of a group, or -1 when there is no folder for the server.
    int PurgeRead(const char* serverName, KNewsRC* newsrc);
    // The server folders (read from disk on first use; the root is created when missing). Null
    // when the root cannot be made.
    KTmplList<KObject>* GetServers();
    KNntpStorageServer* GetServer(const char* name, int create);
};

class KNntpStorageServer : public KNntpStorageFolder {
  public:
    KNntpStorageServer(const char* name, KNntpStorage* store, const std::string& path)
        : KNntpStorageFolder(name, store, path) {}
    KTmplList<KObject>* GetGroups();
    KNntpStorageGroup* GetGroup(const char* name, int create);
};

class KNntpStorageGroup : public KNntpStorageFolder {
  public:
    KNntpStorageGroup(const char* name, KNntpStorageServer* server, const std::string& path);
    ~KNntpStorageGroup() override;

    // The stored articles, read from the group directory's ".txt" files (index.txt aside).
    KTmplList<KObject>* GetArticles();
    // A new stored article for a copy of the news article, its index entry added (replacing an
    // old entry when replace is set) and its file saved. Null when the file cannot be written.
    KNntpStorageArticle* AddArticle(KNntpArticle* article, int replace);
    // The number of entries afterwards. fileName: the article's file, written as the line's
    // last field (the stored article's file when null and the article is stored here).
    std::int64_t IndexAdd(KNntpArticle* article, int replace, const char* fileName = nullptr);
    std::int64_t IndexFind(KNntpArticle* article);
    void IndexRemove(KNntpArticle* article);
    // 0: index entry, file and object gone.
    int RemoveArticle(KNntpStorageArticle* stored);
    int LoadIndex();
    // 0; 1 when the index could not be replaced (it is left as it was).
    int SaveIndex();
    // Purges what the newsrc marks read, keeps the index whole for the rest: 0 or 1.
    int PurgeRead(KNewsRC* newsrc);

    // The entries in file order. Read them freely; changes made through this list are not seen
    // by the lookups above, which keep their own count of the keys.
    KNamedStringList* IndexEntries() { return &entries_; }
    std::string IndexPath() const { return path_ + "/index.txt"; }

  private:
    static std::string KeyOf(KNntpArticle* article);
    // The file for the article: its own file when it is stored here already (*same gets that
    // stored article), else a name no file has.
    std::string FileFor(KNntpArticle* article, KNntpStorageArticle** same);
    void CountKey(const char* key, int change);
    bool HasKey(const std::string& key) const;
    void ForgetFile(KNntpStorageArticle* stored);
    KNamedStringList entries_;
    // Keys (lower case) and how many entries carry each, and the stored articles by file name:
    // adding, finding and purging stay linear in the number of articles, not quadratic.
    std::unordered_map<std::string, std::int64_t> keys_;
    std::unordered_map<std::string, KNntpStorageArticle*> byFile_;
    bool indexLoaded_ = false;
};

class KNntpStorageArticle : public KParentChildObject {
  public:
    // An article found on disk: fileName is its file's name in the group directory.
    KNntpStorageArticle(const char* fileName, KNntpStorageGroup* group);
    // A new one for the store; takes the news article. fileName: the file it is saved as (the
    // group picks a free one); null: the article's name and ".txt".
    KNntpStorageArticle(std::unique_ptr<KNntpArticle> article, KNntpStorageGroup* group,
                        const char* fileName = nullptr);
    ~KNntpStorageArticle() override;

    // Reads the file as one article; null when it cannot be read.
    KNntpArticle* Load();
    // 0, or 1 when the file could not be written.
    int Save();
    KNntpArticle* GetArticle() { return article_.get(); }
    KNntpStorageGroup* GetGroup() const { return group_; }
    // The file's path: the group directory, "/" and the safe file name.
    std::string FilePath() const;
    const std::string& FileName() const { return fileName_; }

  private:
    KNntpStorageGroup* group_;
    std::string fileName_;
    std::unique_ptr<KNntpArticle> article_;
};
