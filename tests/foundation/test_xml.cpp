/*
 * Checks the XML reader, KXMLFile, and the KXMLElement tree it builds. Each test gets a fresh
 * temporary folder, and most write a document there, parse it, and compare the tree, the return
 * code and the error text with what is expected. Counting the folder's entries afterwards shows
 * whether the ampersand repair left a copy behind. Other tests build elements by hand, or push
 * depth, attribute count and entity expansion far beyond normal documents to show that the reader
 * stays bounded.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "foundation/KXMLFile.h"

namespace fs = std::filesystem;

namespace {

class Xml : public ::testing::Test {
  protected:
    // mkdtemp replaces the X characters in place, so the template has to be a writable array and
    // not a string literal.
    void SetUp() override {
        char tmpl[] = "/tmp/qxmlXXXXXX";
        dir_ = mkdtemp(tmpl);
    }
    void TearDown() override { fs::remove_all(dir_); }
    // The stream is a temporary, so it is flushed and closed before the path is returned and a
    // reader sees the complete data. Binary mode keeps CRLF and odd bytes as given.
    std::string Write(const std::string& name, const std::string& data) {
        std::string p = dir_ + "/" + name;
        std::ofstream(p, std::ios::binary) << data;
        return p;
    }
    // Counts what lies directly in the folder, so a test can notice a leftover copy whatever its
    // name.
    size_t Entries() const {
        size_t n = 0;
        for ([[maybe_unused]] auto& e : fs::directory_iterator(dir_)) ++n;
        return n;
    }
    std::string dir_;
};

const char kNzb[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<nzb xmlns=\"http://www.newzbin.com/DTD/2003/nzb\">\n"
    " <file poster=\"me@x\" subject=\"Tom &amp; Jerry (1/2)\" date=\"1100000000\">\n"
    "  <groups><group>alt.binaries.test</group></groups>\n"
    " </file>\n"
    " <file subject=\"second\"/>\n"
    "</nzb>\n";

TEST_F(Xml, TreeOfElementsAttributesAndText) {
    // With 1 as the second argument the tree is there without a call to Parse.
    KXMLFile f(Write("a.nzb", kNzb).c_str(), 1);
    KXMLElement* root = f.GetRoot();
    ASSERT_NE(root, nullptr);
    EXPECT_STREQ(root->GetName(), "ROOT");
    ASSERT_EQ(root->ElementCount(), 1);
    KXMLElement* nzb = root->GetElement(0);
    EXPECT_STREQ(nzb->GetName(), "nzb");
    EXPECT_STREQ(static_cast<KPropertyList*>(nzb)->GetName(), "nzb") << "both faces";
    EXPECT_EQ(nzb->GetParent(), root);
    ASSERT_EQ(nzb->ElementCount(), 2);
    KXMLElement* file = nzb->GetElement(0);
    EXPECT_STREQ(file->GetName(), "file");
    // Property lookup ignores case: the attribute is written in lower case and asked for in upper
    // case.
    EXPECT_STREQ(file->GetProperty("SUBJECT"), "Tom & Jerry (1/2)") << "entities decoded";
    EXPECT_STREQ(file->GetProperty("poster"), "me@x");
    EXPECT_EQ(file->Count(), 3) << "one property per attribute";
    EXPECT_STREQ(static_cast<KNamedString*>(file->Entries()->GetAt(0))->GetName(), "poster")
        << "in attribute order";
    // The text joins the pieces around the child: newline and two spaces before groups, newline
    // and one space after it. The text inside the nested group element is not part of it.
    EXPECT_STREQ(file->GetText(), "\n  \n ") << "white space between children included";
    KXMLElement* group = file->FindElement("GROUPS")->FindElement("group");
    ASSERT_NE(group, nullptr);
    EXPECT_STREQ(group->GetText(), "alt.binaries.test");
    EXPECT_STREQ(nzb->GetElement(1)->GetProperty("subject"), "second");
    // Valid indexes here are 0 and 1; one past the end gives null, as does a name that is not
    // found.
    EXPECT_EQ(nzb->GetElement(2), nullptr);
    EXPECT_EQ(nzb->FindElement("none"), nullptr);
    EXPECT_EQ(f.GetErrorText(), "");
    EXPECT_EQ(Entries(), 1u) << "no copy was needed";

    // The count must still be 1: a parse that added to the old tree would leave two nzb elements
    // under ROOT.
    EXPECT_EQ(f.Parse(), 0) << "a second parse rebuilds the tree";
    EXPECT_EQ(f.GetRoot()->ElementCount(), 1);
    f.Clear();
    EXPECT_EQ(f.GetRoot(), nullptr);
}

// Attributes become properties in attribute order; names that differ only in case are one
// property, holding the last value. An element with a great many attributes (a hostile NZB)
// parses in time linear in their number.
TEST_F(Xml, AttributesOfAnyNumber) {
    struct Case {
        std::string attributes;
        std::int64_t count;
        const char* name;   // a property to look up
        const char* value;  // its value
        const char* first;  // the name of the first property
    };
    std::string many;
    for (int i = 0; i < 200000; ++i) many += " a" + std::to_string(i) + "=\"" + std::to_string(i) + "\"";
    // In the third case b is created first, then a, and B finds b again and overwrites its value
    // in place. That leaves two properties, with b still first and now holding 3. The document is
    // well formed because XML itself treats b and B as different names.
    const Case cases[] = {
        {"", 0, "x", nullptr, nullptr},
        {" x=\"1\" X=\"2\"", 1, "x", "2", "x"},
        {" b=\"1\" a=\"2\" B=\"3\"", 2, "b", "3", "b"},
        {many, 200000, "A199999", "199999", "a0"},
        {many + " A7=\"seven\"", 200000, "a7", "seven", "a0"},
    };
    for (const Case& c : cases) {
        KXMLFile f(Write("attrs.xml", "<e" + c.attributes + "/>").c_str());
        ASSERT_EQ(f.Parse(), 0) << f.GetErrorText();
        KXMLElement* e = f.GetRoot()->GetElement(0);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->Count(), c.count);
        // A null value in the table means the property must be absent.
        if (c.value) {
            EXPECT_STREQ(e->GetProperty(c.name), c.value) << c.name;
        } else {
            EXPECT_EQ(e->GetProperty(c.name), nullptr);
        }
        // A null name marks the case without attributes, where there is no first entry to ask for.
        if (c.first) {
            EXPECT_STREQ(e->Entries()->GetAt(0)->GetName(), c.first);
        }
    }
}

TEST_F(Xml, ConstructedElements) {
    // The last argument lists properties separated by spaces, and a run of spaces counts as one
    // separator. Each word splits at its first equals sign, so b keeps "x=y" as its value.
    KXMLElement e("file", nullptr, "body", "a=1 b=x=y  c");
    EXPECT_STREQ(e.GetText(), "body");
    EXPECT_STREQ(e.GetProperty("a"), "1");
    EXPECT_STREQ(e.GetProperty("b"), "x=y");
    // A word without an equals sign becomes a property with no value, so only HasProperty tells it
    // apart from a missing one.
    EXPECT_EQ(e.HasProperty("c"), 1);
    EXPECT_EQ(e.GetProperty("c"), nullptr);
    e.SetText("new");
    EXPECT_STREQ(e.GetText(), "new");
    // The element takes over the child through the unique_ptr; the raw pointer given to the
    // child's constructor only names its parent.
    e.AddElement(std::make_unique<KXMLElement>("child", &e));
    EXPECT_EQ(e.ElementCount(), 1);
    // Children are also reachable through the general child list; FromChild must lead back to the
    // very same element, not to an equal one.
    EXPECT_EQ(KXMLElement::FromChild(e.GetChild(0)), e.GetElement(0));
    EXPECT_EQ(KXMLElement::FromChild(e.FindChild("CHILD")), e.GetElement(0));
}

// The table's rule: an ampersand stays as it is when a recognised entity starts at it or anywhere
// later on the line, and otherwise becomes &amp;. So in "a &amp; b & c" the first is kept and only
// the last is escaped.
TEST_F(Xml, RepairLineRule) {
    struct Case {
        const char* line;
        const char* repaired;
    } cases[] = {
        {"a & b", "a &amp; b"},
        {"a & b &amp; c", "a & b &amp; c"},  // a later entity hides the stray one
        {"a &amp; b & c", "a &amp; b &amp; c"},
        {"&#233;", "&amp;#233;"},        // decimal entities are not recognised...
        {"&#233; &lt;", "&#233; &lt;"},  // ...unless another entity follows
        {"&#x26; & x", "&#x26; &amp; x"},
        {"&#x2a;", "&amp;#x2a;"},  // only two decimal digits count after #x
        {"&AMP;", "&AMP;"},        // case-insensitive
        {"&;", "&;"},
        {"no ampersand", "no ampersand"},
        {"&&&", "&amp;&amp;&amp;"},
        {"", ""},
    };
    for (auto& c : cases) EXPECT_EQ(KXMLFile::RepairAmpersands(c.line), c.repaired) << c.line;
    // Linear: a megabyte of ampersands is no problem.
    std::string many(1000000, '&');
    // Each ampersand grows from one character to five, hence 1,000,000 in and 5,000,000 out.
    EXPECT_EQ(KXMLFile::RepairAmpersands(many).size(), 5000000u);
}

TEST_F(Xml, StrayAmpersandsAreRepairedOnACopy) {
    std::string p = Write("stray.nzb", "<nzb>\r\n<file subject=\"a & b\"/>\r\n</nzb>\r\n");
    KXMLFile f(p.c_str());
    EXPECT_EQ(f.Parse(), 0);
    ASSERT_EQ(f.GetRoot()->ElementCount(), 1);
    // The steps go from ROOT to nzb to file. The value reads "a & b" again because the parser
    // decodes the entity that the repair put in.
    EXPECT_STREQ(f.GetRoot()->GetElement(0)->GetElement(0)->GetProperty("subject"), "a & b");
    EXPECT_FALSE(fs::exists(p + ".bak")) << "the copy is removed";
    EXPECT_EQ(Entries(), 1u);

    std::string hidden = Write("hidden.nzb", "<nzb>\n<file subject=\"a & b &amp; c\"/>\n</nzb>\n");
    KXMLFile g(hidden.c_str(), 1);
    EXPECT_EQ(g.Parse(), 1) << "the repair leaves this line alone, so it stays unparsable";
    EXPECT_FALSE(fs::exists(hidden + ".bak"));
    EXPECT_NE(g.GetErrorText(), "");
}

TEST_F(Xml, TheRepairCopySparesAUsersOwnBakFile) {
    std::string p = Write("mine.nzb", "<nzb>\n<file subject=\"a & b\"/>\n</nzb>\n");
    Write("mine.nzb.bak", "the user's own backup");
    KXMLFile f(p.c_str());
    EXPECT_EQ(f.Parse(), 0);
    EXPECT_STREQ(f.GetRoot()->GetElement(0)->GetElement(0)->GetProperty("subject"), "a & b");
    std::ifstream in(p + ".bak");
    // The extra parentheses around the first iterator keep this from being read as a function
    // declaration.
    std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(kept, "the user's own backup");
    EXPECT_EQ(Entries(), 2u) << "the repair's own copy is gone, the user's stays";
}

TEST_F(Xml, BadDocumentsFail) {
    struct Case {
        const char* name;
        // A std::string and not a char pointer, because the binary case holds zero bytes: its
        // explicit length of 8 keeps the leading and the trailing one.
        std::string data;
    } cases[] = {
        {"empty", ""},
        {"lt", "<"},
        {"unclosed", "<nzb><file>"},
        {"mismatch", "<a><b></a></b>"},
        {"two roots", "<a/><b/>"},
        {"binary", std::string("\x00\x01\xff\xfe<a>\x00", 8)},
        {"bad attr", "<a b=c/>"},
        {"undefined entity", "<a>&nosuch;</a>"},
        {"external entity", "<!DOCTYPE a [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><a>&e;</a>"},
    };
    for (auto& c : cases) {
        // Every case overwrites the same file name, which is why a single entry is expected after
        // the loop.
        std::string p = Write("bad.xml", c.data);
        KXMLFile f(p.c_str());
        int rc = f.Parse();
        if (std::string(c.name) == "external entity") {
            // Well formed; the entity is simply not fetched.
            EXPECT_EQ(rc, 0);
            EXPECT_STREQ(f.GetRoot()->GetElement(0)->GetText(), "");
        } else {
            EXPECT_EQ(rc, 1) << c.name;
            EXPECT_NE(f.GetErrorText(), "") << c.name;
        }
        EXPECT_FALSE(fs::exists(p + ".bak")) << c.name;
    }
    KXMLFile missing((dir_ + "/absent.xml").c_str());
    EXPECT_EQ(missing.Parse(), 1);
    EXPECT_EQ(Entries(), 1u) << "no copy left behind";
}

// The limit is inclusive: kMaxDepth nested elements parse, one more fails.
TEST_F(Xml, NestingIsBounded) {
    struct Case {
        int depth;
        int rc;
    } cases[] = {{KXMLFile::kMaxDepth, 0}, {KXMLFile::kMaxDepth + 1, 1}, {100000, 1}};
    for (auto& c : cases) {
        std::string doc;
        for (int i = 0; i < c.depth; ++i) doc += "<e>";
        for (int i = 0; i < c.depth; ++i) doc += "</e>";
        // The time covers writing the file as well as parsing it, and is printed but not tested.
        auto start = std::chrono::steady_clock::now();
        KXMLFile f(Write("deep.xml", doc).c_str());
        EXPECT_EQ(f.Parse(), c.rc) << c.depth;
        double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count();
        std::printf("nesting %d: rc %d in %.1f ms\n", c.depth, c.rc, ms);
        if (c.rc) {
            EXPECT_NE(f.GetErrorText().find("nested deeper"), std::string::npos);
        }
        if (c.rc == 0) {
            int levels = 0;
            // Counts steps down from ROOT, which itself is not counted: a depth of 2 gives ROOT,
            // e, e and so two steps.
            for (KXMLElement* e = f.GetRoot(); e->ElementCount(); e = e->GetElement(0)) ++levels;
            EXPECT_EQ(levels, c.depth);
        }
    }
}

TEST_F(Xml, ADeepTreeIsDestroyedWithoutRecursion) {
    auto root = std::make_unique<KXMLElement>("ROOT", nullptr);
    KXMLElement* at = root.get();
    for (int i = 0; i < 200000; ++i) {
        auto child = std::make_unique<KXMLElement>("e", at);
        // Taken before the move, which leaves child null. The pointer stays valid because the tree
        // now owns the element.
        KXMLElement* next = child.get();
        at->AddElement(std::move(child));
        at = next;
    }
    root.reset();  // would overflow the stack if each level's destructor called the next
    SUCCEED();
}

TEST_F(Xml, EntityBombFailsInBoundedTime) {
    EXPECT_TRUE(platform::KSaxReader::HasAmplificationGuard());
    std::string doc = "<?xml version=\"1.0\"?>\n<!DOCTYPE lolz [\n<!ENTITY lol \"lol\">\n";
    doc += "<!ENTITY lol1 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">\n";
    // Each entity holds ten references to the one before, so lol1 expands to 10 times "lol" and
    // lol9 to a billion times, about 3 GB from a document of about a kilobyte.
    for (int i = 2; i <= 9; ++i) {
        std::string prev = "&lol" + std::to_string(i - 1) + ";";
        doc += "<!ENTITY lol" + std::to_string(i) + " \"";
        for (int k = 0; k < 10; ++k) doc += prev;
        doc += "\">\n";
    }
    doc += "]>\n<lolz>&lol9;</lolz>\n";
    auto start = std::chrono::steady_clock::now();
    KXMLFile f(Write("bomb.xml", doc).c_str());
    EXPECT_EQ(f.Parse(), 1);
    double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::printf("entity bomb: %s after %.1f ms\n", f.GetErrorText().c_str(), ms);
    EXPECT_NE(f.GetErrorText().find("amplification"), std::string::npos) << f.GetErrorText();
    // Whatever was built before the stop is small: the guard starts judging at 1 MiB.
    KXMLElement* lolz = f.GetRoot()->GetElement(0);
    // The parse may stop before the element is created, so its absence is accepted too.
    if (lolz) {
        EXPECT_LT(std::string(lolz->GetText()).size(), 4u * 1024 * 1024);
    }
}

TEST_F(Xml, Windows1252Documents) {
    // In windows-1252 the byte 80 is the euro sign and e9 is an e with acute accent; the tree
    // holds both as UTF-8, three bytes and two.
    std::string doc = "<?xml version=\"1.0\" encoding=\"windows-1252\"?><a t=\"\x80\">caf\xe9</a>";
    KXMLFile f(Write("cp.xml", doc).c_str());
    ASSERT_EQ(f.Parse(), 0) << f.GetErrorText();
    KXMLElement* a = f.GetRoot()->GetElement(0);
    EXPECT_STREQ(a->GetProperty("t"), "\xe2\x82\xac");
    EXPECT_STREQ(a->GetText(), "caf\xc3\xa9");
    std::string unknown = "<?xml version=\"1.0\" encoding=\"x-unknown\"?><a/>";
    KXMLFile g(Write("unk.xml", unknown).c_str());
    EXPECT_EQ(g.Parse(), 1);
}

}  // namespace
