/*
 * Checks named strings and the property lists made of them: parsing text, setting and removing
 * single properties, setting many at once, and putting names in place of values. Names are
 * compared without regard to case, and a replaced property keeps its first spelling and its place.
 * A null value means that the property is there but unset, which differs both from an empty text
 * and from a missing property.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/KNamedString.h"
#include "foundation/KPropertyList.h"

namespace {

struct Prop {
    std::string name;
    const char* value;  // null: unset
};

// The names are copied but the values point into the entries, so the result is good only while p
// lives and is not changed.
std::vector<Prop> Dump(KPropertyList& p) {
    std::vector<Prop> out;
    for (KNamedString* e : *p.Entries()) out.push_back({e->GetName(), e->Text()});
    return out;
}

}  // namespace

TEST(NamedString, BothFacesAnswerToTheName) {
    KNamedString ns("ReadRC", "c:/news/read.rc");
    EXPECT_STREQ(ns.GetName(), "ReadRC");
    // Seen as a KString the object gives its name as the text; the value comes from Text().
    EXPECT_STREQ(static_cast<KString&>(ns).GetText(), "ReadRC");
    EXPECT_STREQ(ns.Text(), "c:/news/read.rc");
    KNamedString unset("Flag", nullptr);
    EXPECT_EQ(unset.Text(), nullptr);
    EXPECT_EQ(ns.CheckObject(0), 0);

    KNamedStringList list("test", 1);
    list.Add(std::make_unique<KNamedString>("FoundRC", "f"));
    list.Add(std::make_unique<KNamedString>("ReadRC", "r"));
    ASSERT_NE(list.FindByName("readrc"), nullptr);
    EXPECT_STREQ(list.FindByName("readrc")->Text(), "r");
    EXPECT_EQ(list.FindByName("r"), nullptr) << "found by name, never by value";
}

TEST(PropertyList, ParseTable) {
    struct Case {
        const char* text;
        const char* items;
        std::vector<Prop> expect;
    };
    const Case cases[] = {
        {"Name=NewFolder, Path = c:\\x=y ,Flag",
         ",",
         {{"Name", "NewFolder"}, {"Path", "c:\\x=y"}, {"Flag", nullptr}}},
        {"", ",", {}},
        {"a=1,A=2", ",", {{"a", "2"}}},
        {"a=1,,b=2,", ",", {{"a", "1"}, {"b", "2"}}},
        {"=orphan,b=", ",", {{"b", ""}}},
        {" a = 1 \r\n;b=2", ",;", {{"a", "1 \r\n;b=2"}}},  // only the first separator counts
        {"a=\"1\" b=\"2\"", " ", {{"a", "\"1\""}, {"b", "\"2\""}}},
        {"\tName\t=\tx\r\n", ",", {{"Name", "x"}}},
    };
    for (const Case& c : cases) {
        // The constructor parses the text: each item is split at its first "=", so Path keeps
        // c:\x=y. Blanks around both parts go, an item without "=" is unset, "b=" is empty, and an
        // item without a name is dropped.
        KPropertyList p("p", c.text, c.items, "=");
        std::vector<Prop> got = Dump(p);
        ASSERT_EQ(got.size(), c.expect.size()) << c.text;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].name, c.expect[i].name) << c.text;
            if (c.expect[i].value)
                EXPECT_STREQ(got[i].value, c.expect[i].value) << c.text;
            else
                EXPECT_EQ(got[i].value, nullptr) << c.text;
        }
    }
}

TEST(PropertyList, SetGetRemove) {
    KPropertyList p("p");
    EXPECT_EQ(p.SetProperty("Type", "Queue"), 0);
    EXPECT_EQ(p.SetProperty("Name", "A"), 0);
    // The answer -1 tells that a held property was replaced, 0 that a new one was added.
    EXPECT_EQ(p.SetProperty("type", "Folder"), -1);
    EXPECT_EQ(p.Count(), 2);
    EXPECT_STREQ(p.Entries()->GetAt(0)->GetName(), "Type") << "replaced in place";
    EXPECT_STREQ(p.GetProperty("TYPE"), "Folder");
    EXPECT_EQ(p.HasProperty("name"), 1);
    EXPECT_EQ(p.HasProperty("none"), 0);
    EXPECT_EQ(p.GetProperty("none"), nullptr);
    // An unset property and a missing one both give null from GetProperty; HasProperty tells them
    // apart.
    EXPECT_EQ(p.SetProperty("Unset", nullptr), 0);
    EXPECT_EQ(p.HasProperty("unset"), 1);
    EXPECT_EQ(p.GetProperty("unset"), nullptr);
    EXPECT_EQ(p.RemoveProperty("NAME"), 0);
    EXPECT_EQ(p.RemoveProperty("NAME"), -1);
    EXPECT_EQ(p.Count(), 2);
    EXPECT_EQ(p.Parse("Type=Mail,New=1"), 0);
    EXPECT_STREQ(p.GetProperty("type"), "Mail") << "parse updates what is there";
    EXPECT_STREQ(p.GetProperty("new"), "1");

    // A plain KProperties holds nothing: lookups come back empty and changes are refused with 1.
    KProperties none;
    EXPECT_EQ(none.HasProperty("x"), 0);
    EXPECT_EQ(none.GetProperty("x"), nullptr);
    EXPECT_EQ(none.SetProperty("x", "1"), 1);
    EXPECT_EQ(none.RemoveProperty("x"), 1);
}

// Setting many properties at once gives what setting them one by one gives: values replaced
// in place, names compared without regard to case, unset values, entries already there.
TEST(PropertyList, SetPropertiesAsOneByOne) {
    struct Case {
        const char* existing;  // parsed first
        std::vector<Prop> items;
    };
    std::vector<Prop> many;
    // The name k5 comes at 5, 125 and 245. As 245 is a multiple of 7, k5 is unset until K5 below
    // sets it to "last" under its first spelling. The 301 items leave 120 properties.
    for (int i = 0; i < 300; ++i) many.push_back({"k" + std::to_string(i % 120), i % 7 ? "v" : nullptr});
    many.push_back({"K5", "last"});
    const Case cases[] = {
        {"", {}},
        {"", {{"a", "1"}, {"A", "2"}, {"b", nullptr}}},
        {"Type=Queue,Name", {{"name", "x"}, {"TYPE", nullptr}, {"New", "1"}}},
        {"", many},
        {"k3=old,z=1", many},
    };
    for (const Case& c : cases) {
        KPropertyList batch("batch", c.existing);
        KPropertyList single("single", c.existing);
        std::vector<KPropertyList::Item> items;
        for (const Prop& p : c.items) {
            // The third field marks an unset value, which the empty text passed with it could not
            // show.
            items.push_back({p.name, p.value ? p.value : "", p.value == nullptr});
            single.SetProperty(p.name.c_str(), p.value);
        }
        // Answers 0 even when values are replaced, unlike SetProperty, which gives -1 for that.
        EXPECT_EQ(batch.SetProperties(items), 0);
        std::vector<Prop> want = Dump(single), got = Dump(batch);
        ASSERT_EQ(got.size(), want.size()) << c.existing;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].name, want[i].name) << i;
            EXPECT_EQ(got[i].value == nullptr, want[i].value == nullptr) << want[i].name;
            if (got[i].value && want[i].value) {
                EXPECT_STREQ(got[i].value, want[i].value);
            }
        }
    }
}

TEST(PropertyList, ToPropertyListList) {
    std::unique_ptr<KStringList> strings = FromString("Spam,Re: offer", ",");
    // Each string becomes a property list that carries the text both as its own name and as its
    // one property, Name.
    std::unique_ptr<KPropertyListList> lists = ToPropertyListList(strings.get());
    ASSERT_EQ(lists->Count(), 2);
    EXPECT_STREQ(lists->GetAt(1)->GetName(), "Re: offer");
    EXPECT_STREQ(lists->GetAt(1)->GetProperty("name"), "Re: offer");
    EXPECT_EQ(lists->GetAt(0)->Count(), 1);
    EXPECT_NE(lists->FindByName("spam"), nullptr);
    EXPECT_EQ(ToPropertyListList(nullptr)->Count(), 0);
}

TEST(PropertyList, ReplaceValuesByNames) {
    struct Case {
        const char* text;
        // Pairs of name and value. The value is looked for in the text and the name replaces it;
        // an empty or null value is skipped. With /a/b listed before /a the text /a/b/c becomes
        // B/c, and the other order would give A/b/c.
        std::vector<std::pair<const char*, const char*>> names;
        const char* expect;
    };
    const Case cases[] = {
        {"/home/u/news/a.rc", {{"%News%", "/home/u/news"}}, "%News%/a.rc"},
        {"/x/a /x/b", {{"X", "/x"}}, "X/a /x/b"},         // the first occurrence only
        {"/a/b/c", {{"B", "/a/b"}, {"A", "/a"}}, "B/c"},  // in list order, on the result
        {"/a/b", {{"E", ""}, {"U", nullptr}}, "/a/b"},
        {"", {{"X", "/x"}}, ""},
    };
    for (const Case& c : cases) {
        KNamedStringList list("names", 1);
        for (auto& [n, v] : c.names) list.Add(std::make_unique<KNamedString>(n, v));
        EXPECT_STREQ(ReplaceValuesByNames(c.text, &list), c.expect) << c.text;
    }
    EXPECT_EQ(ReplaceValuesByNames(nullptr, nullptr), nullptr);
}
