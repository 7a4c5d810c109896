// The index beside the object lists against a plain model (a vector in list order): random appends,
// frees from any place (and of nodes no longer listed), new ids in place, shared ids, and lists that
// other code set by hand; after every step the list, the first node under each id and the counts must
// agree with the model.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <map>
#include <memory>
#include <random>
#include <tuple>
#include <utility>
#include <vector>

#include "runtime/object_index.h"
#include "runtime/objects.h"

namespace {

struct Node {
    objectheaderinfo header;
    Node *next;
    int serial;
};
static_assert(offsetof(Node, next) == offsetof(qmObjectNode, next));

Node *list_head = nullptr;

struct ObjectIndex : ::testing::Test {
    std::vector<std::unique_ptr<Node>> pool;
    std::vector<Node *> model;

    void SetUp() override {
        list_head = nullptr;
        object_list_forget_all();
        object_registry_reset();
    }
    void TearDown() override {
        list_head = nullptr;
        object_list_forget_all();
        object_registry_reset();
    }
    Node *make(int type, int id, bool handle) {
        pool.push_back(std::make_unique<Node>());
        Node *n = pool.back().get();
        n->header = {type, {id, handle ? n : nullptr}, nullptr};
        n->next = reinterpret_cast<Node *>(1); // append must clear a stale link
        n->serial = int(pool.size());
        return n;
    }
    // The address of the link that holds the node (the head pointer or a node's next field).
    Node **link_of(Node *n) {
        Node **link = &list_head;
        while (*link != n)
            link = &(*link)->next;
        return link;
    }
    void check(const char *step) {
        std::vector<Node *> listed;
        for (Node *n = list_head; n; n = n->next)
            listed.push_back(n);
        ASSERT_EQ(listed, model) << step;
        // the first node and the count under each id, from the model
        using Key = std::tuple<int, int, const void *>;
        std::map<Key, std::pair<Node *, int>> want;
        for (Node *n : model) {
            auto &w = want[Key{n->header.type, n->header.id.id, n->header.id.handle}];
            if (!w.first) w.first = n;
            w.second++;
        }
        // every id the model holds, numbers it does not, and the handles of recent nodes
        std::vector<Key> keys;
        for (const auto &w : want)
            keys.push_back(w.first);
        for (int id = -1; id < 7; id++)
            keys.push_back(Key{OBJ_BRUSH, id, nullptr});
        for (size_t i = pool.size() > 8 ? pool.size() - 8 : 0; i < pool.size(); i++)
            keys.push_back(Key{OBJ_BRUSH, 0, pool[i].get()});
        for (const Key &k : keys) {
            const qmidinfo id{std::get<1>(k), const_cast<void *>(std::get<2>(k))};
            const auto it = want.find(k);
            Node *first = it == want.end() ? nullptr : it->second.first;
            const int count = it == want.end() ? 0 : it->second.second;
            int got_count = -1;
            void *got = object_list_find(&list_head, std::get<0>(k), &id, &got_count);
            ASSERT_EQ(got, first) << step << ": id " << id.id << " handle " << id.handle;
            ASSERT_EQ(got_count, count) << step << ": id " << id.id;
        }
    }
};

TEST_F(ObjectIndex, AgreesWithTheListThroughRandomChanges) {
    std::mt19937 random(129);
    auto pick = [&](int n) { return int(random() % unsigned(n)); };
    for (int step = 0; step < 4000; step++) {
        const int op = pick(10);
        if (op < 4 || model.empty()) {
            // mostly numbers from a small range, so that ids are reused after frees; some shared
            Node *n = make(pick(8) == 0 ? OBJ_BRUSHPART : OBJ_BRUSH, pick(6), pick(4) == 0);
            ASSERT_EQ(object_list_append(&list_head, n), 0);
            model.push_back(n);
        } else if (op < 6) {
            Node *n = model[size_t(pick(int(model.size())))];
            object_list_unlink(&list_head, n);
            EXPECT_EQ(n->next, nullptr);
            model.erase(std::find(model.begin(), model.end(), n));
            // a node no longer listed: nothing changes
            if (pick(4) == 0) object_list_unlink(&list_head, n);
        } else if (op < 7) {
            // a walk that frees as it goes: every node of one id in a pass
            const int id = pick(6);
            for (Node **p = &list_head; *p;)
                if ((*p)->header.id.id == id && !(*p)->header.id.handle)
                    object_list_unlink_at(&list_head, p);
                else
                    p = &(*p)->next;
            model.erase(
                std::remove_if(model.begin(), model.end(),
                               [&](Node *n) { return n->header.id.id == id && !n->header.id.handle; }),
                model.end());
        } else if (op < 9) {
            // a free deferred while a layer shows the object: it keeps its place under its own handle,
            // or (rarely) takes a number another node has
            Node *n = model[size_t(pick(int(model.size())))];
            const qmidinfo id = pick(5) == 0 ? qmidinfo{pick(6), nullptr} : qmidinfo{0, n};
            object_list_set_id(&list_head, n, id);
        } else {
            // the tail goes and the next append must link after the new tail
            Node *last = model.back();
            object_list_unlink_at(&list_head, link_of(last));
            model.pop_back();
        }
        check("random step");
        if (HasFailure()) {
            ADD_FAILURE() << "at step " << step;
            return;
        }
    }
    // shutdown: every node from the head, then the list is used again
    while (list_head)
        object_list_unlink_at(&list_head, &list_head);
    model.clear();
    check("all freed");
    Node *again = make(OBJ_BRUSH, 1, false);
    ASSERT_EQ(object_list_append(&list_head, again), 0);
    model.push_back(again);
    check("used again");
}

TEST_F(ObjectIndex, FollowsAListThatOtherCodeSetByHand) {
    Node *a = make(OBJ_BRUSH, 1, false), *b = make(OBJ_BRUSH, 2, false), *c = make(OBJ_BRUSH, 3, false);
    ASSERT_EQ(object_list_append(&list_head, a), 0);
    model = {a};
    check("indexed");
    // a fixture puts its own chain in place, then links another node after the end
    b->next = c;
    c->next = nullptr;
    list_head = b;
    model = {b, c};
    check("head replaced");
    Node *d = make(OBJ_BRUSH, 1, false);
    d->next = nullptr;
    c->next = d;
    model = {b, c, d};
    check("linked after the tail");
    Node *e = make(OBJ_BRUSH, 5, true);
    ASSERT_EQ(object_list_append(&list_head, e), 0);
    model.push_back(e);
    check("appended after");
    list_head = nullptr;
    model.clear();
    check("emptied by hand");
}

TEST_F(ObjectIndex, TheRegistryFindsKeptListsThroughTheIndexInRegistrationOrder) {
    // a list of another library, changed by hand and registered first, holds a node of the same id
    Node *other = make(OBJ_BRUSH, 9, false);
    other->next = nullptr;
    Node *other_head = other;
    ASSERT_EQ(register_object_list(&other_head), 0);
    ASSERT_EQ(register_object_list(&list_head), 0);
    Node *a = make(OBJ_BRUSH, 7, false), *h = make(OBJ_BRUSH, 0, true), *nine = make(OBJ_BRUSH, 9, false);
    for (Node *n : {a, h, nine})
        ASSERT_EQ(object_list_append(&list_head, n), 0);
    const qmidinfo seven{7, nullptr}, handle{0, h}, none{8, nullptr}, nine_id{9, nullptr};
    EXPECT_EQ(find_object(OBJ_BRUSH, &seven), a);
    EXPECT_EQ(find_object(OBJ_BRUSH, &handle), h);
    EXPECT_EQ(find_object(OBJ_BRUSH, &none), nullptr);
    EXPECT_EQ(find_object(OBJ_ANIM, &seven), nullptr);
    EXPECT_EQ(find_object(OBJ_BRUSH, &nine_id), other);
    other_head = nullptr;
    EXPECT_EQ(find_object(OBJ_BRUSH, &nine_id), nine);
    object_list_set_id(&list_head, a, qmidinfo{0, a});
    EXPECT_EQ(find_object(OBJ_BRUSH, &seven), nullptr);
    EXPECT_EQ(count_objects_of_type(OBJ_BRUSH), 3);
}

} // namespace
