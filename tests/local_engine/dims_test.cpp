// Image dimensions from a size and a ratio: the table of sizes, ratios and
// explicit sizes the pages send, rounding at the halves, the minimum side,
// and text that is not a ratio; checked against a reference in Python that
// reads numbers as Python does.
#include "local_engine/dims.h"

#include "support/python_oracle.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using local_engine::Dims;

// The rule in Python, as the reference for every case it can compute.
constexpr const char* REFERENCE = R"PY(
import re
SIZE = {"1K": 1024, "2K": 1536, "3K": 2048, "4K": 2048}
def dims(size, ratio, max_edge):
    m = re.match(r"^\s*(\d+)\s*[xX×]\s*(\d+)\s*$", size)
    if m:
        a, b = int(m.group(1)), int(m.group(2))
        edge = min(max(a, b), max_edge)
    else:
        try:
            parts = (ratio or "1:1").split(":")
            if len(parts) != 2:
                raise ValueError
            a, b = float(parts[0]), float(parts[1])
            if a <= 0 or b <= 0:
                raise ValueError
        except ValueError:
            a, b = 1, 1
        edge = min(SIZE.get((size or "1K").upper(), 1024), max_edge)
    if a >= b:
        w, h = edge, edge * b / a
    else:
        w, h = edge * a / b, edge
    snap = lambda v: max(256, int(round(v / 32)) * 32)
    return snap(w), snap(h)
for case in cases(sys.argv[1]):
    size, ratio, max_edge = case.decode().split("\0")
    print("%d %d" % dims(size, ratio, int(max_edge)))
)PY";

// One call of dims() with its expected result. want is checked for every case; python decides
// whether the reference is asked as well.
struct Case {
    std::string size;
    std::string ratio;
    int max_edge;
    Dims want;
    bool python;  // the reference computes the same (false: it raises, or reads what we do not)
    const char* why;
};

// Expected values are worked out by hand: the longer side is the size's edge limited by max_edge,
// the other follows from the ratio, and each is rounded to a multiple of 32 and raised to at least
// 256. For 1000x300, 1000 / 32 = 31.25 gives 31 * 32 = 992, and 300 / 32 = 9.375 gives 288.
std::vector<Case> cases() {
    std::vector<Case> out;
    // The pages' eight ratios at every size name give the same at the default edge.
    const std::pair<const char*, Dims> ratios[] = {
        {"1:1", {1024, 1024}}, {"4:3", {1024, 768}}, {"3:4", {768, 1024}}, {"16:9", {1024, 576}},
        {"9:16", {576, 1024}}, {"3:2", {1024, 672}}, {"2:3", {672, 1024}}, {"21:9", {1024, 448}},
    };
    // All four names stand for 1024 or more, so an edge of 1024 makes them alike. For 21:9 the
    // short side is 1024 * 9 / 21 = 438.9, which is 13.7 times 32 and becomes 14 * 32 = 448.
    for (const char* size : {"1K", "2K", "3K", "4K"})
        for (const auto& [ratio, want] : ratios) out.push_back({size, ratio, 1024, want, true, "a page's ratio"});
    // Exact halves go to the even multiple, as Python's round does: 64:25 gives 400 = 12.5 * 32
    // and ends at 384, while 64:27 gives 432 = 13.5 * 32 and ends at 448. Rounding halves up would
    // break the first, rounding them down the second. With an edge of 700, 21.875 becomes 22 and
    // the longer side is 704.
    const Case more[] = {
        {"2K", "4:3", 2048, {1536, 1152}, true, "2K is 1536 once the edge allows it"},
        {"3K", "1:1", 2048, {2048, 2048}, true, "3K is 2048"},
        {"4K", "1:1", 2048, {2048, 2048}, true, "so is 4K"},
        {"4K", "1:1", 4096, {2048, 2048}, true, "and no more"},
        {"2k", "1:1", 2048, {1536, 1536}, true, "names are upper-cased"},
        {" 2K", "1:1", 2048, {1024, 1024}, true, "but not trimmed: an unknown name is 1024"},
        {"8K", "1:1", 4096, {1024, 1024}, true, "an unknown name"},
        {"", "", 1024, {1024, 1024}, true, "nothing: 1K and 1:1"},
        {"1000x300", "16:9", 1024, {992, 288}, true, "an explicit size: the ratio is ignored"},
        {"1008×1008", "", 1024, {1024, 1024}, true, "31.5 rounds to 32"},
        {"1040x520", "", 1024, {1024, 512}, true, "the edge is limited"},
        {" 1000 X 300 ", "", 1024, {992, 288}, true, "white space and a capital X"},
        {"\t1000\u3000×\u00a0300\n", "", 1024, {992, 288}, true, "any white space Python's \\s knows"},
        {"300x1000", "", 1024, {288, 992}, true, "portrait"},
        {"1000x300x2", "16:9", 1024, {1024, 576}, true, "not a size: a name, with the ratio"},
        {"1000x", "16:9", 1024, {1024, 576}, true, "one number"},
        {"1000*300", "16:9", 1024, {1024, 576}, true, "another sign"},
        {"-1000x300", "16:9", 1024, {1024, 576}, true, "no sign"},
        {"0x5", "", 1024, {256, 256}, true, "one zero: the minimum"},
        {"5x0", "", 1024, {256, 256}, true, "the other zero"},
        {"0x0", "", 1024, {256, 256}, false, "no aspect at all: the minimum (Python divides by zero)"},
        {"99999999999999999999x1", "", 1024, {1024, 256}, true, "numbers beyond 64 bits"},
        {"1x99999999999999999999", "", 1024, {256, 1024}, true, "the other way"},
        {"1" + std::string(400, '0') + "x5" + std::string(399, '0'),
         "",
         1024,
         {1024, 512},
         true,
         "numbers beyond a double: 2:1"},
        {"00001000x0300", "", 1024, {992, 288}, true, "leading zeros"},
        {"１０００x300", "16:9", 1024, {1024, 576}, false, "only ASCII digits (Python reads these)"},
        {"1K", "8:1", 1024, {1024, 256}, true, "the minimum side"},
        {"1K", "64:25", 1024, {1024, 384}, true, "12.5 rounds to 12"},
        {"1K", "64:27", 1024, {1024, 448}, true, "13.5 rounds to 14"},
        {"1K", "abc", 1024, {1024, 1024}, true, "not numbers: 1:1"},
        {"1K", "0:1", 1024, {1024, 1024}, true, "zero: 1:1"},
        {"1K", "-16:9", 1024, {1024, 1024}, true, "negative: 1:1"},
        {"1K", "1:2:3", 1024, {1024, 1024}, true, "three parts: 1:1"},
        {"1K", "16:", 1024, {1024, 1024}, true, "an empty part: 1:1"},
        {"1K", " 16 : 9 ", 1024, {1024, 576}, true, "white space around the numbers"},
        {"1K", "1_6:9", 1024, {1024, 576}, true, "an underscore between digits"},
        {"1K", "1__6:9", 1024, {1024, 1024}, true, "two are not a number"},
        {"1K", "_16:9", 1024, {1024, 1024}, true, "nor one in front"},
        {"1K", "1e1:5", 1024, {1024, 512}, true, "an exponent"},
        {"1K", ".5:1", 1024, {512, 1024}, true, "a fraction without its whole"},
        {"1K", "5.:10", 1024, {512, 1024}, true, "a point without a fraction"},
        {"1K", "+2.5E0:1.25", 1024, {1024, 512}, true, "a sign and a capital E"},
        {"1K", "0x10:1", 1024, {1024, 1024}, true, "no hexadecimal"},
        {"1K", "1e-300:1", 1024, {256, 1024}, true, "tiny"},
        {"1K", "inf:1", 1024, {1024, 1024}, false, "infinity is no ratio (Python gives 1024 x 256)"},
        {"1K", "nan:1", 1024, {1024, 1024}, false, "nor NaN (Python raises)"},
        {"1K", "1e400:1", 1024, {1024, 1024}, false, "nor what overflows a double"},
        {"1K", "16:9", 0, {256, 256}, true, "an edge of 0"},
        {"1K", "16:9", -5, {256, 256}, true, "a negative edge"},
        {"1K", "16:9", 700, {704, 384}, true, "the longer side may pass the edge by up to 16"},
    };
    out.insert(out.end(), std::begin(more), std::end(more));
    return out;
}

std::string python_case(const std::string& size, const std::string& ratio, int max_edge) {
    // The separator is added as a character: the string literal "\0" would add nothing, since it
    // ends at its first NUL. The reference splits on the same character and needs exactly three
    // fields.
    return size + '\0' + ratio + '\0' + std::to_string(max_edge);  // no case holds a NUL
}

TEST(Dims, SizesRatiosAndExplicitSizes) {
    const auto table = cases();
    std::vector<std::string> asked;
    std::vector<std::string> ours;
    for (const auto& c : table) {
        // Every row is computed and compared with want, including those marked false for Python,
        // which are checked in no other way.
        const Dims got = local_engine::dims(c.size, c.ratio, c.max_edge);
        EXPECT_EQ(got, c.want) << c.why << ": " << c.size << " " << c.ratio << " gives " << got.width << "x"
                               << got.height;
        // asked and ours grow together, so entry i of one belongs to entry i of the other; adding
        // to just one would shift every later comparison.
        if (c.python) {
            asked.push_back(python_case(c.size, c.ratio, c.max_edge));
            // The same form as the reference prints: width, one space, height.
            ours.push_back(std::to_string(got.width) + " " + std::to_string(got.height));
        }
    }
    // The reference is asked once for the whole table, after the loop. This also guards the table
    // itself, since a wrong want that our code shared would differ here.
    EXPECT_EQ(testing_support::python_answers(REFERENCE, asked), ours);
}

TEST(Dims, AgreesWithThePythonReferenceAcrossTheRange) {
    std::vector<std::string> asked;
    std::vector<std::string> ours;
    // No expected values here: each combination is computed by our code and put down for the
    // reference, and the two lists are compared at the end.
    auto add = [&](const std::string& size, const std::string& ratio, int max_edge) {
        const Dims d = local_engine::dims(size, ratio, max_edge);
        asked.push_back(python_case(size, ratio, max_edge));
        ours.push_back(std::to_string(d.width) + " " + std::to_string(d.height));
    };
    // Explicit sizes around every half of 32 and past the edge.
    for (int w = 0; w <= 2200; w += 37)
        for (int h = 1; h <= 2200; h += 53) add(std::to_string(w) + "x" + std::to_string(h), "", 1024);
    // Ratios with fractions and exponents at three edges.
    const char* parts[] = {"1", "2", "3", "7", "9", "16", "21", "0.3", "1.5", "2.25", "33.3", "1e2", "5E-1", "12_5"};
    // 1024 makes the three sizes alike, 2048 lets them differ, and 777 is no multiple of 32: 777 /
    // 32 = 24.3, so the longer side becomes 768.
    for (int edge : {1024, 2048, 777})
        for (const char* a : parts)
            for (const char* b : parts)
                for (const char* size : {"1K", "2K", "3K"}) add(size, std::string(a) + ":" + b, edge);
    EXPECT_EQ(testing_support::python_answers(REFERENCE, asked), ours);
}

}  // namespace
