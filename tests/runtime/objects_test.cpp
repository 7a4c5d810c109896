// The object registry: lookups by type, id and handle across lists, counting and listing, named plug-in
// types with ids from 63 and their attribute callbacks, and user data with case-insensitive keys,
// replacement, removal and copies that outlive their source.
#include <cstddef>
#include <string>
#include <vector>

#include "engine/api.h"
#include "engine/aux.h"
#include "engine/engine_fixture.h"
#include "runtime/objects.h"

namespace {

// A library's node: the header, the next pointer, then fields the registry never sees.
struct TestNode {
    objectheaderinfo header;
    // The tests hand TestNode lists to a registry that knows nodes as qmObjectNode, so next has to
    // lie at the offset asserted below. Fields after it are free.
    TestNode *next;
    double payload;
};
static_assert(offsetof(TestNode, next) == offsetof(qmObjectNode, next));

struct Objects : EngineTest {
    void SetUp() override {
        EngineTest::SetUp();
        // Registrations outlive a single test, so each one starts from an empty registry. Without
        // this, lists of an earlier test would be searched too and plug-in ids would not begin at
        // 63.
        object_registry_reset();
    }
    void TearDown() override {
        // The list heads a test registered are locals of its body and have ended by now, so the
        // registry must forget their addresses before anything looks an object up again.
        object_registry_reset();
        EngineTest::TearDown();
    }
    // Pushes the value of a user-data entry.
    void push_value(const objectdatainfo *e) { vm_direct_get_index(L, VM_REGISTRY_INDEX, e->value_ref); }
    // Keys come out in list order with the spelling stored in the entry, so a comparison checks
    // order, spelling and count at once. A null list gives an empty vector.
    std::vector<std::string> keys(const objectdatainfo *list) {
        std::vector<std::string> k;
        for (; list; list = list->next)
            k.push_back(list->key);
        return k;
    }
};

// Links nodes into a list in the given order.
TestNode *chain(std::initializer_list<TestNode *> nodes) {
    // tail is the address of the link to fill next: first head itself, then the next field of the
    // node just linked. For {&a, &b} this sets head to a, a.next to b and, after the loop, b.next
    // to null. With no nodes, that last store leaves head null.
    TestNode *head = nullptr, **tail = &head;
    for (TestNode *n : nodes) {
        *tail = n;
        tail = &n->next;
    }
    *tail = nullptr;
    return head;
}

TEST_F(Objects, LookupsMatchTypeIdAndHandleTogether) {
    TestNode numbered{{OBJ_BRUSH, {1, nullptr}, nullptr}, nullptr, 0};
    TestNode handled{{OBJ_BRUSH, {0, nullptr}, nullptr}, nullptr, 0};
    handled.header.id.handle = &handled; // made with Nil: the node's own address
    TestNode part{{OBJ_BRUSHPART, {1, nullptr}, nullptr}, nullptr, 0}; // a list may mix type ids
    TestNode file{{OBJ_FILE, {1, nullptr}, nullptr}, nullptr, 0};
    // part comes first and shares id 1 with numbered, so a lookup that compared ids alone would
    // return part for a brush.
    TestNode *brushes = chain({&part, &numbered, &handled});
    TestNode *files = chain({&file});
    // What is registered is the address of the head variable, not the first node, so brushes and
    // files must stay in scope for as long as lookups run.
    ASSERT_EQ(register_object_list(&brushes), 0);
    ASSERT_EQ(register_object_list(&files), 0);

    struct Case {
        int type;
        qmidinfo id;
        const TestNode *want;
    };
    const Case cases[] = {
        {OBJ_BRUSH, {1, nullptr}, &numbered}, {OBJ_BRUSH, {0, &handled}, &handled},
        {OBJ_BRUSH, {0, nullptr}, nullptr},   // neither
        {OBJ_BRUSH, {1, &handled}, nullptr},  // both members must match
        {OBJ_BRUSH, {0, &numbered}, nullptr}, // a handle never finds a numbered object
        {OBJ_BRUSHPART, {1, nullptr}, &part}, {OBJ_FILE, {1, nullptr}, &file},
        {OBJ_ANIM, {1, nullptr}, nullptr},
    };
    for (const Case &c : cases) {
        // Names the row in the output, since the expectation below is one line shared by all
        // cases.
        SCOPED_TRACE(testing::Message()
                     << "type " << c.type << " id " << c.id.id << " handle " << c.id.handle);
        EXPECT_EQ(find_object(c.type, &c.id), c.want);
    }

    // the lists are read at each lookup, so later changes to them are seen
    TestNode later{{OBJ_FILE, {2, nullptr}, nullptr}, nullptr, 0};
    // The list is extended behind the registry's back, with no second registration. The
    // initializer of later left its next null, so the list still ends.
    file.next = &later;
    const qmidinfo two = {2, nullptr};
    EXPECT_EQ(find_object(OBJ_FILE, &two), &later);

    // Numbered objects carry a null handle, so null must be turned down rather than matched
    // against the first of them.
    EXPECT_EQ(object_type_of_handle(nullptr), -1);
    EXPECT_EQ(object_type_of_handle(&handled), OBJ_BRUSH);
    EXPECT_EQ(object_type_of_handle(&numbered), -1); // its handle is null
    // An address that no listed node has as its handle gives the same answer as null.
    EXPECT_EQ(object_type_of_handle(&two), -1);
}

TEST_F(Objects, CountAndListInRegistrationAndListOrder) {
    TestNode a{{OBJ_TIMER, {5, nullptr}, nullptr}, nullptr, 0};
    TestNode b{{OBJ_TIMER, {0, nullptr}, nullptr}, nullptr, 0};
    b.header.id.handle = &b;
    TestNode other{{OBJ_SERIAL, {1, nullptr}, nullptr}, nullptr, 0};
    TestNode c{{OBJ_TIMER, {2, nullptr}, nullptr}, nullptr, 0};
    // other sits between the two timers, so collecting a type has to skip a node and go on rather
    // than stop at it.
    TestNode *first = chain({&a, &other, &b});
    TestNode *second = chain({&c});
    TestNode *empty = nullptr;
    ASSERT_EQ(register_object_list(&first), 0);
    // A list whose head is null may be registered. It adds nothing and must not end the walk
    // before second is reached.
    ASSERT_EQ(register_object_list(&empty), 0);
    ASSERT_EQ(register_object_list(&second), 0);

    EXPECT_EQ(count_objects_of_type(OBJ_TIMER), 3);
    EXPECT_EQ(count_objects_of_type(OBJ_SERIAL), 1);
    EXPECT_EQ(count_objects_of_type(OBJ_MENU), 0);
    ASSERT_EQ(run([&] {
                  vm_new_table(L);
                  EXPECT_EQ(list_objects_of_type(L, OBJ_TIMER), 3);
                  // The table is filled in place and nothing else stays on the stack, so it keeps
                  // index 1 while the reads below push their values above it.
                  EXPECT_EQ(vm_get_top(L), 1);
                  // Entries count from 0: a at 0 and b at 1 from the first list, then c at 2 from
                  // the second. A numbered object appears as its number, one with a handle as
                  // light userdata.
                  vm_direct_get_index(L, 1, 0);
                  EXPECT_EQ(vm_to_number(L, -1), 5);
                  vm_direct_get_index(L, 1, 1);
                  EXPECT_EQ(vm_type(L, -1), QM_TLIGHTUSERDATA);
                  EXPECT_EQ(vm_to_userdata(L, -1), &b);
                  vm_direct_get_index(L, 1, 2);
                  EXPECT_EQ(vm_to_number(L, -1), 2);
                  // Index 3 equals the returned count and must be empty, so nothing was written
                  // past the last object.
                  vm_direct_get_index(L, 1, 3);
                  EXPECT_EQ(vm_type(L, -1), QM_TNIL);
              }),
              0);
}

// The callback is a plain function and cannot capture locals, so what it saw is kept at file
// scope, and a test clears the counter before using it.
int attr_calls = 0;
int attr_seen = 0;
void *attr_object = nullptr;
int test_attr(qmVmState *L, int attribute, void *object) {
    attr_calls++;
    attr_seen = attribute;
    attr_object = object;
    vm_push_number(L, attribute * 2);
    // The number of results left on the stack, which call_object_type_attr hands back to its
    // caller.
    return 1;
}

TEST_F(Objects, PluginTypesGetIdsFrom63) {
    TestNode *list_a = nullptr, *list_b = nullptr, *builtin = nullptr;
    char name[] = "Gadget";
    int id_a = -1, id_b = -1;
    EXPECT_EQ(plugin_object_type_count(), 0);
    ASSERT_EQ(register_object_type(&list_a, name, test_attr, &id_a, 0), 0);
    name[0] = 'X';                                // the registry keeps its own copy
    ASSERT_EQ(register_object_list(&builtin), 0); // nameless: no id used
    // A null name takes no id either, and the id pointer may then be null. That is why Widget gets
    // 64, right after Gadget, despite the two registrations in between.
    ASSERT_EQ(register_object_type(&list_b, nullptr, test_attr, nullptr, 0), 0);
    ASSERT_EQ(register_object_type(&list_b, "Widget", nullptr, &id_b, 0), 0);
    EXPECT_EQ(id_a, 63);
    EXPECT_EQ(id_b, 64);
    EXPECT_EQ(plugin_object_type_count(), 2);
    EXPECT_STREQ(object_type_name(63), "Gadget");
    EXPECT_STREQ(object_type_name(64), "Widget");
    EXPECT_EQ(object_type_name(65), nullptr);
    EXPECT_EQ(object_type_name(OBJ_BRUSH), nullptr);
    EXPECT_EQ(object_type_name(0), nullptr); // nameless entries carry no id

    // nodes of a plug-in type are found like any others
    TestNode g{{id_a, {3, nullptr}, nullptr}, nullptr, 0};
    // The head was null at registration. Setting it afterwards is enough, because the registry
    // holds the address of list_a.
    list_a = &g;
    const qmidinfo three = {3, nullptr};
    EXPECT_EQ(find_object(63, &three), &g);

    attr_calls = 0;
    int result = -1;
    ASSERT_EQ(run([&] { result = call_object_type_attr(L, 63, 21, &g); }), 0);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(attr_calls, 1);
    EXPECT_EQ(attr_seen, 21);
    EXPECT_EQ(attr_object, &g);
    EXPECT_EQ(call_object_type_attr(L, 64, 1, &g), ERR_WRONGUSAGE); // named, without a callback
    EXPECT_EQ(call_object_type_attr(L, 65, 1, &g), ERR_WRONGUSAGE);
    EXPECT_EQ(call_object_type_attr(L, OBJ_BRUSH, 1, &g), ERR_WRONGUSAGE);
    // Still 1: none of the three refused calls reached test_attr.
    EXPECT_EQ(attr_calls, 1);

    // foreign code is never called on this platform: the call yields no results
    TestNode *list_c = nullptr;
    // A foreign type is named and numbered like the others, taking 65, the id that was unknown a
    // moment ago. Its call gives 0, not ERR_WRONGUSAGE, and the counter shows that test_attr did
    // not run.
    int id_c = -1;
    ASSERT_EQ(register_object_type(&list_c, "Foreign", test_attr, &id_c, 1), 0);
    EXPECT_EQ(id_c, 65);
    EXPECT_EQ(call_object_type_attr(L, id_c, 1, nullptr), 0);
    EXPECT_EQ(attr_calls, 1);

    object_registry_reset();
    EXPECT_EQ(plugin_object_type_count(), 0);
    EXPECT_EQ(object_type_name(63), nullptr);
    // The reset also restarts the numbering, so ids from before it must not be kept: 63 was Gadget
    // and now means Again.
    ASSERT_EQ(register_object_type(&list_a, "Again", nullptr, &id_a, 0), 0);
    EXPECT_EQ(id_a, 63);
}

TEST_F(Objects, UserDataKeysAreCaseInsensitive) {
    objectdatainfo *data = nullptr;
    ASSERT_EQ(run([&] {
                  vm_push_number(L, 1);
                  // The value is taken from the stack at the given index, here the top, and the
                  // entry keeps a reference to it in the registry table.
                  EXPECT_EQ(set_object_data(L, "Color", -1, &data), 0);
                  vm_push_string(L, "big");
                  EXPECT_EQ(set_object_data(L, "\xc3\x84rger", -1, &data), 0); // UTF-8 upper-case A umlaut
                  vm_push_number(L, 2);
                  EXPECT_EQ(set_object_data(L, "color", -1, &data), 0);
                  vm_set_top(L, 0);
              }),
              0);
    EXPECT_EQ(keys(data), (std::vector<std::string>{"Color", "\xc3\x84rger"})); // one entry, first spelling
    // The umlaut is two bytes, c3 84 in upper case and c3 a4 in lower, so folding has to work on
    // characters; folding ASCII letters alone would miss the fourth key.
    for (const char *k : {"color", "COLOR", "cOlOr", "\xc3\xa4rger", "\xc3\x84RGER"}) {
        SCOPED_TRACE(k);
        ASSERT_NE(find_object_data(data, k), nullptr);
    }
    // A longer key and a shorter one that share the beginning must both miss: the whole key is
    // compared.
    EXPECT_EQ(find_object_data(data, "colour"), nullptr);
    EXPECT_EQ(find_object_data(data, "colo"), nullptr);
    EXPECT_EQ(find_object_data(nullptr, "color"), nullptr);

    const objectdatainfo *color = find_object_data(data, "COLOR");
    ASSERT_EQ(run([&] {
                  push_value(color);
                  EXPECT_EQ(vm_to_number(L, -1), 2); // the second value replaced the first
                  vm_set_top(L, 0);
              }),
              0);

    // Copied out before the removal, as the entry color points to must not be read after it.
    const int released = color->value_ref;
    int removed = -1;
    ASSERT_EQ(run([&] { removed = remove_object_data(L, &data, "cOLOR"); }), 0);
    EXPECT_EQ(removed, 1);
    EXPECT_EQ(keys(data), (std::vector<std::string>{"\xc3\x84rger"}));
    // Removing a key that is not there is no error; the result 0 tells it from the 1 of a real
    // removal.
    ASSERT_EQ(run([&] { removed = remove_object_data(L, &data, "color"); }), 0);
    EXPECT_EQ(removed, 0);
    // the removed value's reference went back to the free list and is handed out next
    ASSERT_EQ(run([&] {
                  vm_push_number(L, 3);
                  EXPECT_EQ(set_object_data(L, "new", -1, &data), 0);
                  vm_set_top(L, 0);
              }),
              0);
    // This holds only because no other reference is created between the removal and this entry.
    EXPECT_EQ(find_object_data(data, "NEW")->value_ref, released);
    ASSERT_EQ(run([&] { free_object_data(L, data); }), 0);
}

TEST_F(Objects, CopiedUserDataOutlivesItsSource) {
    objectdatainfo *source = nullptr, *copy = nullptr;
    ASSERT_EQ(run([&] {
                  vm_push_number(L, 10);
                  set_object_data(L, "a", -1, &source);
                  vm_push_string(L, "text");
                  set_object_data(L, "B", -1, &source);
                  vm_new_table(L);
                  set_object_data(L, "c", -1, &source);
                  vm_set_top(L, 0);
                  // The source holds a number, a string and a table, so the copy is tried with
                  // values of different kinds, and order and spelling must carry over.
                  EXPECT_EQ(copy_object_data(L, source, &copy), 0);
              }),
              0);
    EXPECT_EQ(keys(copy), (std::vector<std::string>{"a", "B", "c"}));
    ASSERT_EQ(run([&] {
                  for (const objectdatainfo *s = source, *d = copy; s; s = s->next, d = d->next) {
                      EXPECT_NE(s->value_ref, d->value_ref); // a reference of its own
                      push_value(s);
                      push_value(d);
                      EXPECT_TRUE(vm_direct_equal(L, -1, -2)) << s->key;
                  }
                  free_object_data(L, source);
                  vm_set_top(L, 0);
                  // the freed source's references are reused; the copy's values stay
                  vm_push_string(L, "overwrite");
                  // Three new references, as many as the source gave back. Had the copy shared any
                  // of them, the reads below would find "overwrite" in place of its value.
                  ref_create(L, VM_REGISTRY_INDEX);
                  vm_push_string(L, "overwrite");
                  ref_create(L, VM_REGISTRY_INDEX);
                  vm_push_string(L, "overwrite");
                  ref_create(L, VM_REGISTRY_INDEX);
                  push_value(copy);
                  EXPECT_EQ(vm_to_number(L, -1), 10);
                  push_value(copy->next);
                  EXPECT_STREQ(vm_to_string(L, -1), "text");
                  push_value(copy->next->next);
                  EXPECT_EQ(vm_type(L, -1), QM_TTABLE);
                  vm_set_top(L, 0);
              }),
              0);
    // A non-null marker that is never followed: finding null afterwards proves that copying an
    // empty list stores its result rather than leaving the variable alone.
    objectdatainfo *empty = reinterpret_cast<objectdatainfo *>(1);
    ASSERT_EQ(run([&] { EXPECT_EQ(copy_object_data(L, nullptr, &empty), 0); }), 0);
    EXPECT_EQ(empty, nullptr);
    // The copy has references of its own, so it needs its own release after the source's.
    ASSERT_EQ(run([&] { free_object_data(L, copy); }), 0);
}

} // namespace
