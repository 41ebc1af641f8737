// Fixture of the structure check: functions around the 60-line limit.
// A line marked LONG n starts a function the check reports as n lines long,
// counted from its opening brace to its closing one.
#include <string>

// From its opening brace to its closing one this spans exactly 60 lines, at the limit, so it bears
// no LONG mark and must not be reported.
int sixty_lines(int total) {
    // Each statement adds one line; the functions below differ in length only by how many of these
    // they hold.
    total += 0;
    total += 1;
    total += 2;
    total += 3;
    total += 4;
    total += 5;
    total += 6;
    total += 7;
    total += 8;
    total += 9;
    total += 10;
    total += 11;
    total += 12;
    total += 13;
    total += 14;
    total += 15;
    total += 16;
    total += 17;
    total += 18;
    total += 19;
    total += 20;
    total += 21;
    total += 22;
    total += 23;
    total += 24;
    total += 25;
    total += 26;
    total += 27;
    total += 28;
    total += 29;
    total += 30;
    total += 31;
    total += 32;
    total += 33;
    total += 34;
    total += 35;
    total += 36;
    total += 37;
    total += 38;
    total += 39;
    total += 40;
    total += 41;
    total += 42;
    total += 43;
    total += 44;
    total += 45;
    total += 46;
    total += 47;
    total += 48;
    total += 49;
    total += 50;
    total += 51;
    total += 52;
    total += 53;
    total += 54;
    total += 55;
    total += 56;
    // The closing brace after this return is the 60th line, counting the signature's.
    return total;
}

// One statement more than sixty_lines gives 61 lines, the shortest length that is reported.
int sixty_one_lines(int total) {  // LONG 61
    total += 0;
    total += 1;
    total += 2;
    total += 3;
    total += 4;
    total += 5;
    total += 6;
    total += 7;
    total += 8;
    total += 9;
    total += 10;
    total += 11;
    total += 12;
    total += 13;
    total += 14;
    total += 15;
    total += 16;
    total += 17;
    total += 18;
    total += 19;
    total += 20;
    total += 21;
    total += 22;
    total += 23;
    total += 24;
    total += 25;
    total += 26;
    total += 27;
    total += 28;
    total += 29;
    total += 30;
    total += 31;
    total += 32;
    total += 33;
    total += 34;
    total += 35;
    total += 36;
    total += 37;
    total += 38;
    total += 39;
    total += 40;
    total += 41;
    total += 42;
    total += 43;
    total += 44;
    total += 45;
    total += 46;
    total += 47;
    total += 48;
    total += 49;
    total += 50;
    total += 51;
    total += 52;
    total += 53;
    total += 54;
    total += 55;
    total += 56;
    total += 57;
    return total;
}

// Braces in strings, characters, comments and raw strings are no code.
std::string braces_in_text(int total) {  // LONG 63
    // Three closing braces sit in this string literal and one in the trailing comment; if they
    // counted, the body would seem to close here.
    std::string s = "}}}";  // }
    // A brace as a character literal, which must be skipped the same way.
    s += '}';
    /* } } */
    s += R"x(}
}
)x";
    // The block comment and the raw string spanning three lines above still count as lines of the
    // function, but their braces count for nothing. Its 63 lines run from the signature's brace.
    total += 0;
    total += 1;
    total += 2;
    total += 3;
    total += 4;
    total += 5;
    total += 6;
    total += 7;
    total += 8;
    total += 9;
    total += 10;
    total += 11;
    total += 12;
    total += 13;
    total += 14;
    total += 15;
    total += 16;
    total += 17;
    total += 18;
    total += 19;
    total += 20;
    total += 21;
    total += 22;
    total += 23;
    total += 24;
    total += 25;
    total += 26;
    total += 27;
    total += 28;
    total += 29;
    total += 30;
    total += 31;
    total += 32;
    total += 33;
    total += 34;
    total += 35;
    total += 36;
    total += 37;
    total += 38;
    total += 39;
    total += 40;
    total += 41;
    total += 42;
    total += 43;
    total += 44;
    total += 45;
    total += 46;
    total += 47;
    total += 48;
    total += 49;
    total += 50;
    total += 51;
    total += 52;
    total += 53;
    // The returned string holds the braces put in above, so they are data at run time as well.
    return s + std::to_string(total);
}

// A preprocessor line with a lone opening brace. If it counted, after_text and everything below
// would look one level deeper.
#define BRACE_MACRO {
// A one-line function with no mark, so a brace miscounted anywhere above shows up here.
int after_text(int total) { return total; }

// Members are measured like free functions; the class's own braces start no function.
class Pool {
public:
    // The braces of `size_{4}` initialise a member and are no body; the function is one line and
    // unmarked.
    Pool() : size_{4}, name_("pool") {}
    // The count starts at the brace that ends the initialiser list, not at the `{` of size_{size}
    // or name_{"pool"}. From there to the closing brace is 63 lines; from the signature it would
    // be 65.
    explicit Pool(int size)  // LONG 63
        : size_{size},
          name_{"pool"} {
        int total = 0;
        total += 0;
        total += 1;
        total += 2;
        total += 3;
        total += 4;
        total += 5;
        total += 6;
        total += 7;
        total += 8;
        total += 9;
        total += 10;
        total += 11;
        total += 12;
        total += 13;
        total += 14;
        total += 15;
        total += 16;
        total += 17;
        total += 18;
        total += 19;
        total += 20;
        total += 21;
        total += 22;
        total += 23;
        total += 24;
        total += 25;
        total += 26;
        total += 27;
        total += 28;
        total += 29;
        total += 30;
        total += 31;
        total += 32;
        total += 33;
        total += 34;
        total += 35;
        total += 36;
        total += 37;
        total += 38;
        total += 39;
        total += 40;
        total += 41;
        total += 42;
        total += 43;
        total += 44;
        total += 45;
        total += 46;
        total += 47;
        total += 48;
        total += 49;
        total += 50;
        total += 51;
        total += 52;
        total += 53;
        total += 54;
        total += 55;
        total += 56;
        total += 57;
        total += 58;
        size_ += total;
    }
    int size() const { return size_; }

private:
    // Plain fields with no braces; no function starts here.
    int size_;
    std::string name_;
};

namespace outer {
namespace {
// A struct in an unnamed namespace inside a named one, so three enclosing brace levels wrap the
// member's body without starting a function.
struct Tally {
    // Measured from its own brace to its closing one: 61 lines, the same as sixty_one_lines.
    int run(int total) const {  // LONG 61
        total += 0;
        total += 1;
        total += 2;
        total += 3;
        total += 4;
        total += 5;
        total += 6;
        total += 7;
        total += 8;
        total += 9;
        total += 10;
        total += 11;
        total += 12;
        total += 13;
        total += 14;
        total += 15;
        total += 16;
        total += 17;
        total += 18;
        total += 19;
        total += 20;
        total += 21;
        total += 22;
        total += 23;
        total += 24;
        total += 25;
        total += 26;
        total += 27;
        total += 28;
        total += 29;
        total += 30;
        total += 31;
        total += 32;
        total += 33;
        total += 34;
        total += 35;
        total += 36;
        total += 37;
        total += 38;
        total += 39;
        total += 40;
        total += 41;
        total += 42;
        total += 43;
        total += 44;
        total += 45;
        total += 46;
        total += 47;
        total += 48;
        total += 49;
        total += 50;
        total += 51;
        total += 52;
        total += 53;
        total += 54;
        total += 55;
        total += 56;
        total += 57;
        return total;
    }
};
}  // namespace
}  // namespace outer

// The template header sits on the line above the signature. Counting still starts at the body's
// brace, which gives 61 lines.
template <typename T, int N = 3>
T templated(T total) {  // LONG 61
    total += 0;
    total += 1;
    total += 2;
    total += 3;
    total += 4;
    total += 5;
    total += 6;
    total += 7;
    total += 8;
    total += 9;
    total += 10;
    total += 11;
    total += 12;
    total += 13;
    total += 14;
    total += 15;
    total += 16;
    total += 17;
    total += 18;
    total += 19;
    total += 20;
    total += 21;
    total += 22;
    total += 23;
    total += 24;
    total += 25;
    total += 26;
    total += 27;
    total += 28;
    total += 29;
    total += 30;
    total += 31;
    total += 32;
    total += 33;
    total += 34;
    total += 35;
    total += 36;
    total += 37;
    total += 38;
    total += 39;
    total += 40;
    total += 41;
    total += 42;
    total += 43;
    total += 44;
    total += 45;
    total += 46;
    total += 47;
    total += 48;
    total += 49;
    total += 50;
    total += 51;
    total += 52;
    total += 53;
    total += 54;
    total += 55;
    total += 56;
    total += 57;
    return total;
}

// A class template whose member `value{}` has braces but no body, beside a one-line getter;
// nothing here is reported.
template <class T>
struct Holder {
    T get() const { return value; }
    T value{};
};
