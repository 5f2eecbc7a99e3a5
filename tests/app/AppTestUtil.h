// A recording front end for the controller tests: status lines, titles and matches as texts,
// a list view of rows in memory, and a temporary folder with a settings file.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/KQuelmApp.h"
#include "app/KQuelmViews.h"
#include "foundation/KQuelmAppIF.h"

namespace apptest {

class TempDir {
  public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "qapp-XXXXXX").string();
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        path_ = mkdtemp(buf.data());
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    std::string File(const std::string& name) const { return path_ + "/" + name; }
    void Write(const std::string& name, const std::string& text) const {
        std::ofstream(File(name), std::ios::binary) << text;
    }
    std::string Read(const std::string& name) const {
        std::ifstream in(File(name), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    const std::string& Path() const { return path_; }

  private:
    std::string path_;
};

class FakeList : public KListView {
  public:
    struct Row {
        std::vector<std::string> text;
        void* data = nullptr;
        int icon = 0;
        bool selected = false;
    };
    std::vector<Row> rows;

    std::int64_t RowCount() override { return static_cast<std::int64_t>(rows.size()); }
    std::int64_t InsertRow(std::int64_t at, const char* text, void* data, int icon) override {
        Row r;
        r.text.assign(8, "");
        r.text[0] = text ? text : "";
        r.data = data;
        r.icon = icon;
        if (at < 0 || at > RowCount()) at = RowCount();
        rows.insert(rows.begin() + at, r);
        return at;
    }
    void DeleteRow(std::int64_t row) override {
        if (row >= 0 && row < RowCount()) rows.erase(rows.begin() + row);
    }
    void DeleteAllRows() override { rows.clear(); }
    void SetRowText(std::int64_t row, int column, const char* text) override {
        if (row >= 0 && row < RowCount() && column < 8) rows[row].text[column] = text ? text : "";
    }
    const char* RowText(std::int64_t row, int column) override {
        return row >= 0 && row < RowCount() && column < 8 ? rows[row].text[column].c_str() : "";
    }
    void SetRowIcon(std::int64_t row, int icon) override {
        if (row >= 0 && row < RowCount()) rows[row].icon = icon;
    }
    void* RowData(std::int64_t row) override {
        return row >= 0 && row < RowCount() ? rows[row].data : nullptr;
    }
    void SetRowData(std::int64_t row, void* data) override {
        if (row >= 0 && row < RowCount()) rows[row].data = data;
    }
    std::int64_t FindRowByData(const void* data) override {
        for (std::size_t i = 0; i < rows.size(); ++i)
            if (rows[i].data == data) return static_cast<std::int64_t>(i);
        return -1;
    }
    std::vector<std::int64_t> SelectedRows() override {
        std::vector<std::int64_t> out;
        for (std::size_t i = 0; i < rows.size(); ++i)
            if (rows[i].selected) out.push_back(static_cast<std::int64_t>(i));
        return out;
    }
    void SelectRow(std::int64_t row, bool select, bool) override {
        if (row >= 0 && row < RowCount()) rows[row].selected = select;
    }
    void SetRowChecked(std::int64_t, bool) override {}
    void EnsureVisible(std::int64_t) override {}
    void Sort() override {}
    void Redraw(std::int64_t) override {}
};

class RecordingView : public KQuelmAppIF {
  public:
    KQuelmApp* app = nullptr;
    std::vector<std::string> lines;
    std::vector<std::string> titles;
    std::vector<std::string> matches;
    FakeList* matchList = nullptr;
    std::int64_t next = 1;

    KQuelmApp* GetApp() override { return app; }
    std::int64_t AddStatusLine(const char* text, std::int64_t) override {
        lines.emplace_back(text ? text : "");
        return next++;
    }
    int SetTitle(const char* text) override {
        titles.push_back(app ? app->TitleText(text) : std::string(text ? text : ""));
        return 0;
    }
    int SetState(int s) override {
        if (app) app->StoreState(s);
        return 0;
    }
    int GetState() override { return app ? app->GetState() : 0; }
    int SetCallbacks(int) override { return app ? app->SetCallbacks(1) : 0; }
    int UnsetCallbacks(int) override { return app ? app->UnsetCallbacks(1) : 0; }
    void* GetMatchList() override { return matchList; }
    int ShowMatch(KObject* a, KObject*, std::int64_t, int added) override {
        matches.push_back(std::string(added ? "+" : "=") + (a->HasName() ? a->GetName() : ""));
        return 0;
    }
    bool Has(const std::string& line) const {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    std::int64_t Count(const std::string& line) const {
        return std::count(lines.begin(), lines.end(), line);
    }
};

}  // namespace apptest
