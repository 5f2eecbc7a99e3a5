// KRowTree: the rows of a list in their order, held in a balanced binary tree where every node
// knows the size of its subtree and its parent. The row at an index, the index of a row, an
// insertion and a removal at any place each cost O(log n) (expected), so a list that grows by
// one row at a time at its top or in its middle never moves or renumbers the other rows.
//
// The tree owns its rows (unique_ptr links); a row pointer stays valid until the row is erased
// (Erase hands it back) or the tree is cleared. The shape is kept balanced by merging two trees
// under the root of one of them chosen at random in proportion to their sizes, which gives
// every shape the odds of a random binary search tree without storing priorities.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

// The links a row needs to be in a KRowTree: the row type derives from KRowTreeNode<Row>.
template <class T>
struct KRowTreeNode {
    std::unique_ptr<T> left;
    std::unique_ptr<T> right;
    T* parent = nullptr;
    std::size_t size = 1;
};

template <class T>
class KRowTree {
  public:
    std::size_t Size() const { return root_ ? root_->size : 0; }

    // The row at index i (nullptr past the end). Walks one path from the root.
    T* At(std::size_t i) const {
        T* n = root_.get();
        while (n) {
            std::size_t l = SizeOf(n->left.get());
            if (i < l) {
                n = n->left.get();
            } else if (i == l) {
                return n;
            } else {
                i -= l + 1;
                n = n->right.get();
            }
        }
        return nullptr;
    }

    // The index of a row of this tree. Walks one path to the root.
    std::size_t IndexOf(const T* n) const {
        std::size_t i = SizeOf(n->left.get());
        for (const T* p = n->parent; p; n = p, p = p->parent)
            if (p->right.get() == n) i += SizeOf(p->left.get()) + 1;
        return i;
    }

    // How many rows come before the first row for which before(row) is false, for a before
    // that holds for a leading part of the rows only (a sorted list's "sorts before x"). One
    // path from the root: O(log n) calls of before.
    template <class Pred>
    std::size_t PartitionPoint(Pred before) const {
        std::size_t i = 0;
        for (T* n = root_.get(); n;) {
            if (before(static_cast<const T&>(*n))) {
                i += SizeOf(n->left.get()) + 1;
                n = n->right.get();
            } else {
                n = n->left.get();
            }
        }
        return i;
    }

    // Puts row at index i (i > Size() means the end).
    void Insert(std::size_t i, std::unique_ptr<T> row) {
        if (i > Size()) i = Size();
        row->left.reset();
        row->right.reset();
        row->parent = nullptr;
        row->size = 1;
        auto [a, b] = Split(std::move(root_), i);
        root_ = Merge(Merge(std::move(a), std::move(row)), std::move(b));
        if (root_) root_->parent = nullptr;
    }

    // Takes the row at index i out of the tree and gives it back (nullptr past the end).
    std::unique_ptr<T> Erase(std::size_t i) {
        if (i >= Size()) return nullptr;
        auto [a, rest] = Split(std::move(root_), i);
        auto [row, b] = Split(std::move(rest), 1);
        root_ = Merge(std::move(a), std::move(b));
        if (root_) root_->parent = nullptr;
        row->parent = nullptr;
        return std::move(row);
    }

    // Every row in order, the tree unchanged.
    std::vector<T*> InOrder() const {
        std::vector<T*> out;
        out.reserve(Size());
        std::vector<T*> stack;
        for (T* n = root_.get(); n || !stack.empty();) {
            for (; n; n = n->left.get()) stack.push_back(n);
            n = stack.back();
            stack.pop_back();
            out.push_back(n);
            n = n->right.get();
        }
        return out;
    }

    // Every row in order; the tree is left empty.
    std::vector<std::unique_ptr<T>> TakeAll() {
        std::vector<std::unique_ptr<T>> out;
        out.reserve(Size());
        Collect(std::move(root_), out);
        return out;
    }

    // The tree becomes these rows in this order (a balanced shape, built in O(n)).
    void Assign(std::vector<std::unique_ptr<T>> rows) {
        Clear();
        root_ = Build(rows, 0, rows.size());
        if (root_) root_->parent = nullptr;
    }

    void Clear() {
        // Row by row, so that a long list never recurses through its destructors.
        std::vector<std::unique_ptr<T>> all = TakeAll();
        all.clear();
    }

    ~KRowTree() { Clear(); }

  private:
    static std::size_t SizeOf(const T* n) { return n ? n->size : 0; }

    static void Update(T* n) {
        n->size = 1 + SizeOf(n->left.get()) + SizeOf(n->right.get());
        if (n->left) n->left->parent = n;
        if (n->right) n->right->parent = n;
    }

    // The first k rows of t and the rest.
    std::pair<std::unique_ptr<T>, std::unique_ptr<T>> Split(std::unique_ptr<T> t, std::size_t k) {
        if (!t) return {};
        std::size_t l = SizeOf(t->left.get());
        if (k <= l) {
            auto [a, b] = Split(std::move(t->left), k);
            t->left = std::move(b);
            Update(t.get());
            return {std::move(a), std::move(t)};
        }
        auto [a, b] = Split(std::move(t->right), k - l - 1);
        t->right = std::move(a);
        Update(t.get());
        return {std::move(t), std::move(b)};
    }

    // a's rows, then b's.
    std::unique_ptr<T> Merge(std::unique_ptr<T> a, std::unique_ptr<T> b) {
        if (!a) return b;
        if (!b) return a;
        if (Random() % (a->size + b->size) < a->size) {
            a->right = Merge(std::move(a->right), std::move(b));
            Update(a.get());
            return a;
        }
        b->left = Merge(std::move(a), std::move(b->left));
        Update(b.get());
        return b;
    }

    static void Collect(std::unique_ptr<T> t, std::vector<std::unique_ptr<T>>& out) {
        while (t) {
            Collect(std::move(t->left), out);
            std::unique_ptr<T> next = std::move(t->right);
            t->parent = nullptr;
            t->size = 1;
            out.push_back(std::move(t));
            t = std::move(next);
        }
    }

    static std::unique_ptr<T> Build(std::vector<std::unique_ptr<T>>& rows, std::size_t lo,
                                    std::size_t hi) {
        if (lo >= hi) return nullptr;
        std::size_t mid = lo + (hi - lo) / 2;
        std::unique_ptr<T> n = std::move(rows[mid]);
        n->parent = nullptr;
        n->left = Build(rows, lo, mid);
        n->right = Build(rows, mid + 1, hi);
        Update(n.get());
        return n;
    }

    // A fixed-seed generator: the shapes, and so the costs, are the same from run to run.
    std::uint64_t Random() {
        seed_ ^= seed_ << 13;
        seed_ ^= seed_ >> 7;
        seed_ ^= seed_ << 17;
        return seed_;
    }

    std::unique_ptr<T> root_;
    std::uint64_t seed_ = 0x9E3779B97F4A7C15ull;
};
