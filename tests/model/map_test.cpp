/*
 * Checks lookup maps from an integer key to a number, a pair of numbers, a string, or a number
 * with a string. They are filled either by map_read from fixture files or by the map_add calls,
 * and are then queried through the getters that suit their type. Map and Buffer release the C
 * objects even when a failed ASSERT leaves the test early. The last test uses plain TCMAP objects
 * instead and walks the pointers stored in them.
 */
#include "model/map.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string fixture(const char* name) { return std::string(ZEK_FIXTURES) + "/maps/" + name; }

// Owns the storage behind b, so copying is deleted: two copies would free the same memory. str()
// takes the length from the buffer and so does not stop at a zero byte.
struct Buffer {
    vbuf_t b;
    Buffer() { vbuf_init0(&b); }
    ~Buffer() { vbuf_freeptr(&b); }
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    std::string str() const { return std::string(vbuf_tostring(&b), vbuf_length(&b)); }
};

// Owns the map and frees it once; a copy would free it again.
struct Map {
    map_t* map;
    explicit Map(maptype_t type) : map(map_create(type)) {}
    ~Map() { map_free(map); }
    Map(const Map&) = delete;
    Map& operator=(const Map&) = delete;
};

TEST(LookupMap, ReadingEachShape)
{
    struct Case {
        const char* file;
        maptype_t type;
        int key;
        int first, second; /* map_get_values; first alone for MAP_INT */
        const char* text;  /* map_get_int_string / map_get_string; NULL: not asked */
        bool found;
    } cases[] = {
        {"int.map", MAP_INT, 3, 4, 0, nullptr, true},
        {"int.map", MAP_INT, 5, 7, 0, nullptr, true},
        {"int.map", MAP_INT, -6, 8, 0, nullptr, true},
        {"int.map", MAP_INT, 9, 0, 0, nullptr, false},
        {"int-int.map", MAP_INT_INT, 1, 10, 20, nullptr, true},
        {"int-int.map", MAP_INT_INT, 2, 30, 0, nullptr, true},
        {"int-int.map", MAP_INT_INT, -3, -4, -5, nullptr, true},
        {"string.map", MAP_STRING, 401, 0, 0, "Unknown subscriber", true},
        {"string.map", MAP_STRING, 402, 0, 0, "spaced   text", true},
        {"int-string.map", MAP_INT_STRING, 401, 8, 0, "Unknown subscriber", true},
        {"int-string.map", MAP_INT_STRING, 402, 9, 0, "", true},
        {"int-string.map", MAP_INT_STRING, 403, 10, 0, "", true},
    };
    for (const auto& c : cases) {
        std::string label = std::string(c.file) + " key " + std::to_string(c.key);
        Map m(c.type);
        ASSERT_EQ(map_read(m.map, fixture(c.file).c_str()), 0) << label;
        if (c.type == MAP_STRING) {
            Buffer text;
            EXPECT_EQ(map_get_string(m.map, c.key, &text.b), c.found ? 1 : 0) << label;
            EXPECT_EQ(text.str(), c.text) << label;
            continue;
        }
        // For the two-part types map_get returns the first number. The default -99 occurs in no
        // row, so it can only mean an absent key.
        EXPECT_EQ(map_get(m.map, c.key, -99), c.found ? c.first : -99) << label;
        if (c.type == MAP_INT_INT) {
            // Starting at -1 shows that the 0 expected for key 2 was written by the call.
            int first = -1, second = -1;
            EXPECT_EQ(map_get_values(m.map, c.key, &first, &second), 1) << label;
            EXPECT_EQ(first, c.first) << label;
            EXPECT_EQ(second, c.second) << label;
        }
        if (c.type == MAP_INT_STRING) {
            Buffer text;
            // The old text must be replaced, not extended: keys 402 and 403 have to leave the
            // buffer empty.
            vbuf_append(&text.b, "previous");
            EXPECT_EQ(map_get_int_string(m.map, c.key, -99, &text.b), c.first) << label;
            EXPECT_EQ(text.str(), c.text) << label;
        }
    }
}

// map_read reports failure but leaves the rows before the bad one in the map. int-broken.map fails
// on row 3 and keeps keys 1 and 3; string.map read as MAP_INT fails on row 1 and keeps nothing.
TEST(LookupMap, LoadStopsAtTheFirstLineThatDoesNotFit)
{
    struct Case {
        const char* file;
        maptype_t type;
        int row;
        std::vector<int> kept;
    } cases[] = {
        {"int-broken.map", MAP_INT, 3, {1, 3}},
        {"int-overflow.map", MAP_INT, 2, {1}},
        {"string.map", MAP_INT, 1, {}},
    };
    for (const auto& c : cases) {
        Map m(c.type);
        testing::internal::CaptureStderr();
        EXPECT_NE(map_read(m.map, fixture(c.file).c_str()), 0) << c.file;
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("Parse failed on row " + std::to_string(c.row) + " in file "), std::string::npos)
            << c.file << ": " << err;
        // The count together with the lookups below proves that exactly the expected keys are
        // present.
        EXPECT_EQ(static_cast<int>(tcmaprnum(m.map->map)), static_cast<int>(c.kept.size())) << c.file;
        for (int key : c.kept)
            EXPECT_NE(map_get(m.map, key, -99), -99) << c.file << " key " << key;
    }
}

TEST(LookupMap, MissingFile)
{
    Map missing(MAP_INT);
    EXPECT_NE(map_read(missing.map, fixture("no-such.map").c_str()), 0);
    EXPECT_EQ(tcmaprnum(missing.map->map), 0u);
    EXPECT_NE(map_read(nullptr, fixture("int.map").c_str()), 0);
}

TEST(LookupMap, BuiltInCode)
{
    Map ints(MAP_INT);
    map_add(ints.map, 1, 10);
    map_add(ints.map, 1, 11);
    EXPECT_EQ(map_get(ints.map, 1, 0), 11) << "a later value replaces the earlier one";
    EXPECT_EQ(map_get(nullptr, 1, 5), 5);

    Map pairs(MAP_INT_INT);
    map_add2(pairs.map, 7, 1, 2);
    int second = 0;
    // A null pointer is accepted for a number the caller does not want.
    EXPECT_EQ(map_get_values(pairs.map, 7, nullptr, &second), 1);
    EXPECT_EQ(second, 2);
    EXPECT_EQ(map_get_values(pairs.map, 8, nullptr, nullptr), 0);

    Map texts(MAP_INT_STRING);
    // A null string is stored as empty text. Reading key 1 last, while the buffer holds "six",
    // shows that such an entry clears the buffer, unlike an absent key.
    map_add_int_string(texts.map, 1, 5, nullptr);
    map_add_int_string(texts.map, 2, 6, "six");
    Buffer b;
    vbuf_append(&b.b, "kept");
    EXPECT_EQ(map_get_int_string(texts.map, 3, -1, &b.b), -1);
    EXPECT_EQ(b.str(), "kept") << "an absent key leaves the buffer";
    EXPECT_EQ(map_get_int_string(texts.map, 2, -1, &b.b), 6);
    EXPECT_EQ(b.str(), "six");
    EXPECT_EQ(map_get_int_string(texts.map, 1, -1, &b.b), 5);
    EXPECT_EQ(b.str(), "");
    map_free(nullptr);
}

// The names go in as b, a, c, so 1, 2, 3 is the order of insertion; sorted by name it would be 2,
// 1, 3.
TEST(LookupMap, WalkingObjectMaps)
{
    TCMAP* byname = tcmapnew();
    int objects[3] = {1, 2, 3};
    const char* names[3] = {"b", "a", "c"};
    for (int i = 0; i < 3; i++) {
        int* p = &objects[i];
        // The map copies the pointer, not the int, so p may go out of scope but objects must
        // outlive the walks.
        tcmapput(byname, names[i], 1, &p, sizeof p);
    }
    std::vector<int> seen;
    tcmap_foreach(byname, [](void* object, void* arg) {
        static_cast<std::vector<int>*>(arg)->push_back(*static_cast<int*>(object));
        (*static_cast<int*>(object)) *= 10;
    }, &seen);
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 3})) << "in the map's order";
    std::vector<int> again;
    tcmap_foreach_ro(
        byname,
        [](const void* object, const void* arg) {
            // The read-only walker passes its argument as const. Casting that away is allowed
            // because the vector itself is not const.
            auto* out = const_cast<std::vector<int>*>(static_cast<const std::vector<int>*>(arg));
            out->push_back(*static_cast<const int*>(object));
        },
        &again);
    EXPECT_EQ(again, (std::vector<int>{10, 20, 30}));
    tcmapdel(byname);
}

}  // namespace
