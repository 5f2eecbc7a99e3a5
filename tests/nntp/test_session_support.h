// Helpers of the session, group and article tests: a report target that records the progress
// lines (completing a line by its handle, as the status list does) and a scripted server with a
// session connected to it.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/KCB.h"
#include "nntp/KNntpSession.h"
#include "tests/support/ScriptedNntpServer.h"

namespace nntptest {

class Reports : public KCB {
  public:
    Reports() : KCB("Reports") {}
    // Every line as it was passed, in order.
    std::vector<std::string> passed;
    // The lines as a status list would show them: a handle's line replaced when completed.
    std::map<std::int32_t, std::string> shown;
    int answer = 0;            // what Event2 answers
    int answerOnlyFirst = -1;  // when >= 0: answer that to the first line only

    int Event2(KCBArg text, KCBArg handle, KCBArg slot, KCBArg, KCBArg) override {
        std::string t = text.Text() ? text.Text() : "";
        passed.push_back(t);
        std::int32_t h = static_cast<std::int32_t>(handle.Number());
        if (h != 0 && shown.count(h)) {
            shown.erase(h);
        }
        std::int32_t id = next_++;
        shown[id] = t;
        if (auto* s = slot.Object<std::int32_t>()) *s = id;
        if (answerOnlyFirst >= 0) {
            int a = passed.size() == 1 ? answerOnlyFirst : 0;
            return a;
        }
        return answer;
    }
    bool Shows(const std::string& line) const {
        for (const auto& [id, t] : shown)
            if (t == line) return true;
        return false;
    }
    bool Passed(const std::string& part) const {
        for (const auto& t : passed)
            if (t.find(part) != std::string::npos) return true;
        return false;
    }
    std::string All() const {
        std::string out;
        for (const auto& t : passed) out += t + "\n";
        return out;
    }

  private:
    std::int32_t next_ = 1;
};

// The overview format INN announces.
inline std::vector<std::string> InnFormat() {
    return {"215 Order of fields in overview database.",
            "Subject:",
            "From:",
            "Date:",
            "Message-ID:",
            "References:",
            "Bytes:",
            "Lines:",
            "Xref:full",
            "."};
}

// A script that greets with 200 and selects group (count 1..last).
inline qtest::NntpScript Selected(const std::string& group, int first, int last) {
    qtest::NntpScript s;
    s.Greeting(200)
        .Expect("GROUP " + group)
        .Send("211 " + std::to_string(last - first + 1) + " " + std::to_string(first) + " " +
              std::to_string(last) + " " + group);
    return s;
}

// One overview line of article n for InnFormat().
inline std::string OverLine(int n, const std::string& group = "alt.test") {
    std::string s = std::to_string(n);
    return s + "\tSubject " + s + "\tposter" + s + "@example.com\t1 Jan 2020 00:00:00 GMT\t<" + s +
           "@example.com>\t\t1234\t" + std::to_string(10 + n) + "\tXref: news.example.com " +
           group + ":" + s;
}

// Starts the server with the given connection scripts and a session named "test" on it.
struct ServerAndSession {
    qtest::ScriptedNntpServer server;
    std::unique_ptr<KNntpSession> session;
    Reports reports;

    explicit ServerAndSession(std::vector<qtest::NntpScript> scripts, bool connect = true) {
        for (auto& s : scripts) server.AddConnection(s);
        start = server.Start();
        session = std::make_unique<KNntpSession>("test", server.Host(), server.Port());
        session->SetReportTarget(&reports);
        session->SetTimeout(3000);
        if (connect && start == 0) connected = session->Connect();
    }
    // Ends the conversation and checks that the server saw exactly its scripts.
    void Finish() {
        session->Close();
        EXPECT_TRUE(server.WaitDone()) << server.Report();
        EXPECT_TRUE(server.Ok()) << server.Report();
    }
    int start = -1;
    int connected = -1;
};

}  // namespace nntptest
