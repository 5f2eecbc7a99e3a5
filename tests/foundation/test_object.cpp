/*
 * Checks the base object: its names, status, user data and tracing, and the marks its destructor
 * leaves behind. A capture of the trace shows which calls stay silent, and a hook records the
 * beeps. The name tests combine short and long names and also pass the object's own text back to
 * it, so SetName must not drop the old text before it has read the new one.
 */
#include <gtest/gtest.h>

#include <new>
#include <string>
#include <vector>

#include "TraceCapture.h"
#include "foundation/KObject.h"
#include "platform/KUiHooks.h"

TEST(Object, NamesAndClassName) {
    KObject obj("ReadRC", "KNewsRC");
    EXPECT_STREQ(obj.GetName(), "ReadRC");
    EXPECT_STREQ(obj.GetClassName(), "KObject") << "the class name given is not kept";
    EXPECT_STREQ(obj.GetFullName(), "KObject:ReadRC");
    const char* held = obj.GetName();
    EXPECT_EQ(obj.SetName(held), 0);
    EXPECT_STREQ(obj.GetName(), "ReadRC");
    obj.SetName(nullptr);
    EXPECT_STREQ(obj.GetName(), "");
    EXPECT_STREQ(obj.GetFullName(), "KObject:");
}

TEST(Object, SetNameOfTheHeldTextChangesNothingAndAnswersZero) {
    struct Case {
        int status;
    } cases[] = {{0}, {7}, {480}};
    for (const Case& c : cases) {
        KObject obj("FoundRC");
        obj.SetStatus(c.status);
        const char* held = obj.GetName();
        // The object's own pointer is answered with 0 whatever the status is; at status 7 the
        // different name further down answers 7.
        EXPECT_EQ(obj.SetName(held), 0) << c.status;
        // These are char pointers, so the addresses are compared and not the texts.
        EXPECT_EQ(obj.GetName(), held) << "the same copy is kept";
        EXPECT_EQ(obj.GetStatus(), c.status) << "the status stays";
        EXPECT_EQ(obj.SetName("Other"), c.status) << "another name answers the status";
    }
}

TEST(Object, StatusCodes) {
    KObject obj("x");
    EXPECT_EQ(obj.SetStatus(7), 7);
    EXPECT_EQ(obj.GetStatus(), 7);
    EXPECT_EQ(obj.SetWarningStatus(480, "Auth", "KNewsSearchFilter"), 480);
    EXPECT_EQ(obj.SetStatus(0), 0);
    EXPECT_EQ(obj.GetStatus(), 0);
}

TEST(Object, UserDataIsNotOwned) {
    KObject obj("x");
    int a = 1, b = 2;
    EXPECT_EQ(obj.SetUserData(&a), nullptr);
    // The previous pointer is handed back, so a caller that owns the data can still dispose of it.
    EXPECT_EQ(obj.SetUserData(&b), &a);
    EXPECT_EQ(obj.GetUserData(), &b);
}

TEST(Object, DestructionLeavesTheDeadMarker) {
    // The object is built in this array so that its memory is still there after the destructor has
    // run.
    alignas(KObject) unsigned char storage[sizeof(KObject)];
    auto* obj = new (storage) KObject("x");
    EXPECT_EQ(obj->Marker(), KObject::kLiveMarker);
    EXPECT_EQ(obj->DeletedFlag(), 0);
    // The addresses are taken while the object lives, because no member may be called afterwards.
    // The volatile makes the later reads go to memory.
    const volatile std::uint16_t* marker = obj->MarkerAddress();
    const volatile int* deleted = obj->DeletedFlagAddress();
    obj->~KObject();
    // The storage still holds what the destructor left: that is what CheckObject relies on.
    EXPECT_EQ(*marker, KObject::kDeadMarker);
    EXPECT_EQ(*deleted, 1);
}

TEST(Object, CatchTracesAsWarningAndBeeps) {
    TraceCapture cap;
    std::vector<unsigned> beeps;
    // The hook writes to beeps by reference, so it has to be removed before beeps goes out of
    // scope.
    platform::SetBeepHook([&beeps](unsigned kind) { beeps.push_back(kind); });
    KObject obj("KQuelmApp::OnTest ErrorObject");
    struct Case {
        std::string what;
        bool platform;
    } cases[] = {{"disk full", true}, {std::string(400, 'e'), false}, {"", true}};
    for (const Case& c : cases) {
        beeps.clear();
        if (c.platform)
            obj.Catch(KPlatformException(c.what, 12), true);
        else
            obj.Catch(std::runtime_error(c.what));
        EXPECT_EQ(beeps, (std::vector<unsigned>{platform::kBeepInformation,
                                                platform::kBeepInformation}))
            << "two information beeps for " << c.what.size() << " characters";
    }
    platform::SetBeepHook(nullptr);
    EXPECT_TRUE(cap.Text().empty()) << "Catch traces at the Warning kind, which the gate drops";
}

TEST(Object, DumpAtLevelThreeTracesNothingMore) {
    TraceCapture cap;
    KObject obj("x");
    EXPECT_EQ(obj.DumpObject(3, 2), 0);
    EXPECT_EQ(obj.DumpObject(0, 2), 0);
    EXPECT_EQ(obj.SelfTest(), 0);
    EXPECT_TRUE(cap.Text().empty());
}

TEST(Object, NamesOfEveryLengthReadBackThroughRenamesAndCopies) {
    // Around the length kept in the object itself (14) and far past it.
    const std::string lengths[] = {"", "7", std::string(13, 'a'), std::string(14, 'b'),
                                   std::string(15, 'c'), std::string(16, 'd'),
                                   std::string(300, 'e')};
    for (const std::string& first : lengths) {
        // Each pair of lengths is tried, 49 in all, so renames go from short to long and back.
        for (const std::string& second : lengths) {
            SCOPED_TRACE(std::to_string(first.size()) + " then " + std::to_string(second.size()));
            KObject obj(first.c_str());
            EXPECT_EQ(obj.GetName(), first);
            KObject copy(obj);
            KObject assigned("x");
            assigned = obj;
            EXPECT_EQ(obj.SetName(second.c_str()), 0);
            EXPECT_EQ(obj.GetName(), second);
            EXPECT_EQ(copy.GetName(), first) << "a copy keeps its own text";
            EXPECT_EQ(assigned.GetName(), first);
            EXPECT_EQ(std::string(obj.GetFullName()), "KObject:" + second);
            // A rename to a part of the name it holds: the text is read before it goes.
            if (!second.empty()) {
                const std::string tail = second.substr(1);
                // The argument points into the text being replaced. With 15 letters the tail has
                // 14, so the name also crosses the length limit given above.
                EXPECT_EQ(obj.SetName(obj.GetName() + 1), 0);
                EXPECT_EQ(obj.GetName(), tail);
            }
            KObject& self = assigned;
            assigned = self;  // to itself: unchanged
            EXPECT_EQ(assigned.GetName(), first);
            obj.SetName(nullptr);
            EXPECT_FALSE(obj.HasName());
            // Also true when first is empty: an empty text is still a name, while null takes the
            // name away.
            EXPECT_TRUE(copy.HasName());
        }
    }
}
