// Whether this build runs under a leak checker. Such a build frees everything at exit, so that
// what the checker reports is real; any other build may leave a large store's articles to the
// system when the process ends right after the controller (KQuelmApp::leaveListsToExit).
#pragma once

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kLeakChecked = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
constexpr bool kLeakChecked = true;
#else
constexpr bool kLeakChecked = false;
#endif
#else
constexpr bool kLeakChecked = false;
#endif
