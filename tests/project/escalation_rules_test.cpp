// escalation.json: what is kept of each file and each entry, with one line
// for everything that is not.
#include "notifier/project/escalation_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "knihovny/konzole.h"
#include "projekt_pomocne.h"

namespace {

// Each rule becomes "group>to@after" text, so a whole rule list compares and prints as readable
// strings; group 4 escalating to 5 after 30 gives "4>5@30".
std::vector<std::string> as_text(const std::vector<EscalationRule>& rules) {
    std::vector<std::string> v;
    for (const EscalationRule& r : rules)
        v.push_back(std::to_string(r.group) + ">" + std::to_string(r.to) + "@" + std::to_string(r.after));
    return v;
}

// The kept rules as text, together with every problem line reported while one text was read.
struct Read {
    std::vector<std::string> rules, lines;
};

// Parses the text as if it were escalation.json, with stdout captured. The ProblemCollector exists
// before the parse, so it gathers the lines reported during it. vypis_flush is called while the
// capture is still running.
Read read(const std::string& text) {
    Read r;
    ProblemCollector lines;
    capture_stdout([&] {
        r.rules = as_text(escalation_rules_from_text(text, "escalation.json"));
        vypis_flush();
    });
    r.lines = lines.problems();
    return r;
}

// Empty, truncated, non-array and string-wrapped texts each give no rules and exactly the one
// file-level line. An empty array is valid: it gives neither rules nor lines.
TEST(EscalationRules, BadFilesGiveOneLineAndNoRules) {
    const char* const line = "escalation.json: not a JSON array of rules, no alarm is escalated";
    for (const char* text : {"", "{", "{\"group\":1,\"after\":60,\"to\":2}", "17", "\"[]\"", "[{\"group\":1,"}) {
        const Read r = read(text);
        EXPECT_TRUE(r.rules.empty()) << text;
        EXPECT_EQ(r.lines, std::vector<std::string>{line}) << text;
    }
    const Read empty = read("[]");
    EXPECT_TRUE(empty.rules.empty());
    EXPECT_TRUE(empty.lines.empty());
}

// Each reason names the first check the entry fails: a missing, text, fractional, boolean or null
// field is "not a whole number". Groups must lie in 0 to 9, an entry may not point to its own
// group, and "after" must lie in 1 to 604800.
TEST(EscalationRules, EachBadEntryIsSkippedWithItsReasonTheOthersKept) {
    struct Case {
        const char* entry;
        const char* reason;
    } cases[] = {
        {"7", "it is not an object"},
        {R"({"after":60,"to":2})", "\"group\" is not a whole number"},
        {R"({"group":"1","after":60,"to":2})", "\"group\" is not a whole number"},
        {R"({"group":1.5,"after":60,"to":2})", "\"group\" is not a whole number"},
        {R"({"group":true,"after":60,"to":2})", "\"group\" is not a whole number"},
        {R"({"group":1,"after":null,"to":2})", "\"after\" is not a whole number"},
        {R"({"group":1,"after":60})", "\"to\" is not a whole number"},
        {R"({"group":10,"after":60,"to":2})", "group 10 is not 0 to 9"},
        {R"({"group":-1,"after":60,"to":2})", "group -1 is not 0 to 9"},
        {R"({"group":1,"after":60,"to":12})", "\"to\" group 12 is not 0 to 9"},
        {R"({"group":1,"after":60,"to":1})", "it escalates group 1 to itself"},
        {R"({"group":1,"after":0,"to":2})", "\"after\" 0 is not 1 to 604800 seconds"},
        {R"({"group":1,"after":604801,"to":2})", "\"after\" 604801 is not 1 to 604800 seconds"},
    };
    // The bad entry sits at zero-based index 1, so every line says "entry 1". The last good entry
    // writes 604800.0, which shows that a whole number with a fraction part and the inclusive
    // upper bound 604800 are both accepted.
    for (const Case& c : cases) {
        // The bad entry between two good ones: only it is lost.
        const Read r = read(std::string(R"([{"group":4,"after":30,"to":5},)") + c.entry +
                            R"(,{"group":1,"after":604800.0,"to":0}])");
        EXPECT_EQ(r.rules, (std::vector<std::string>{"4>5@30", "1>0@604800"})) << c.entry;
        EXPECT_EQ(r.lines, std::vector<std::string>{std::string("escalation.json: entry 1 skipped: ") + c.reason})
            << c.entry;
    }
}

// Entries are taken in order, and numbering is zero-based. The third entry (3>1) is reported as
// "entry 2 ignored" because 1>2>3 is already kept. A later entry that only feeds into the chain is
// still kept.
TEST(EscalationRules, AnEntryClosingALoopIsIgnoredTheOthersWork) {
    // 1>2>3 and then 3>1 would go round; 4>2 joins the chain and is kept.
    Read r = read(R"([{"group":1,"after":60,"to":2},{"group":2,"after":60,"to":3},
                      {"group":3,"after":60,"to":1},{"group":4,"after":10,"to":2}])");
    EXPECT_EQ(r.rules, (std::vector<std::string>{"1>2@60", "2>3@60", "4>2@10"}));
    EXPECT_EQ(r.lines, std::vector<std::string>{"escalation.json: entry 2 ignored: group 3 to 1 would close a loop"});
    // Two groups pointing at each other: the second entry is the one left out.
    r = read(R"([{"group":5,"after":60,"to":6},{"group":6,"after":60,"to":5}])");
    EXPECT_EQ(r.rules, std::vector<std::string>{"5>6@60"});
    EXPECT_EQ(r.lines, std::vector<std::string>{"escalation.json: entry 1 ignored: group 6 to 5 would close a loop"});
    // A second rule of one group would fork its chain: skipped.
    r = read(R"([{"group":1,"after":60,"to":2},{"group":1,"after":90,"to":3}])");
    EXPECT_EQ(r.rules, std::vector<std::string>{"1>2@60"});
    EXPECT_EQ(r.lines,
              std::vector<std::string>{"escalation.json: entry 1 skipped: group 1 escalates already (to group 2)"});
}

// escalation_file points into the folder that ProjektovaSlozka set up. A missing file gives no
// rules and no line at all. After the file is written, "after" 3 is accepted because it lies
// inside 1 to 604800.
TEST(EscalationRules, FileInTheProjectFolderMissingMeansNoneAndNoLine) {
    ProjektovaSlozka slozka;
    EXPECT_EQ(escalation_file(), slozka.dir + "/escalation.json");
    {
        ProblemCollector lines;
        std::vector<EscalationRule> rules;
        capture_stdout([&] {
            rules = load_escalation_rules(escalation_file());
            vypis_flush();
        });
        EXPECT_TRUE(rules.empty());
        EXPECT_TRUE(lines.problems().empty());
    }
    write_file(escalation_file(), R"([{"group":2,"after":3,"to":3}])");
    std::vector<EscalationRule> rules;
    capture_stdout([&] {
        rules = load_escalation_rules(escalation_file());
        vypis_flush();
    });
    EXPECT_EQ(as_text(rules), std::vector<std::string>{"2>3@3"});
}

}  // namespace
