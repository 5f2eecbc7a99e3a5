// Interim engine over std::regex until the node-program matcher lands.
#include "foundation/KRegExp.h"

#include <map>
#include <mutex>
#include <regex>
#include <string>

struct KRegExp::Program {
    std::regex re;
};

KRegExp::KRegExp() = default;
KRegExp::~KRegExp() = default;

std::unique_ptr<KRegExp> KRegExp::Compile(std::string_view expr) {
    try {
        std::unique_ptr<KRegExp> r(new KRegExp());
        r->program_ = std::make_unique<Program>(Program{std::regex(std::string(expr))});
        return r;
    } catch (const std::exception&) {
        return nullptr;
    }
}

std::shared_ptr<const KRegExp> KRegExp::CompileCached(std::string_view expr) {
    static std::mutex lock;
    static std::map<std::string, std::shared_ptr<const KRegExp>, std::less<>> cache;
    std::lock_guard guard(lock);
    auto it = cache.find(expr);
    if (it != cache.end()) return it->second;
    std::shared_ptr<const KRegExp> r = Compile(expr);
    if (r) cache.emplace(std::string(expr), r);
    return r;
}

std::int64_t KRegExp::Search(std::string_view text, std::int64_t* length) const {
    std::match_results<std::string_view::const_iterator> m;
    if (!std::regex_search(text.begin(), text.end(), m, program_->re)) return -1;
    if (length) *length = m.length(0);
    return m.position(0);
}
