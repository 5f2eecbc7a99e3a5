/*
 * Holds the registered interface in one atomic pointer, which does not own it.
 */
#include "foundation/KQuelmAppIF.h"

#include <atomic>

namespace {
std::atomic<KQuelmAppIF*> g_instance{nullptr};
}

KQuelmAppIF* KQuelmAppIF::Instance() { return g_instance.load(); }
void KQuelmAppIF::SetInstance(KQuelmAppIF* app) { g_instance.store(app); }
