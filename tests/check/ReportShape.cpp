// The shape of each member of the report, and of each section's facts.
#include "ReportShape.h"

#include <gtest/gtest.h>

namespace {

// What a member may be: "n" number, "s" string, "b" boolean, "a" array, "o" object; a "?" after
// it allows null.
using TShape = std::vector<std::pair<std::string, std::string>>;

// Members are compared by position, so their order counts as well as their names. A failed ASSERT
// returns from this function alone: the caller carries on with its next check, whatever was found
// here.
void ExpectShape(const TValue& Value, const TShape& Shape, const std::string& Where)
{
    ASSERT_TRUE(std::holds_alternative<TJsonObject>(Value.Data)) << Where << " is no object";
    // Equal sizes let the loop below use one index for both lists. A missing or an added member is
    // caught here, before names are compared.
    ASSERT_EQ(Value.Object().size(), Shape.size()) << Where << " has other members than the README's";
    for (size_t Index = 0; Index < Shape.size(); ++Index) {
        const auto& [Key, Kind] = Shape[Index];
        const auto& [Name, Member] = Value.Object()[Index];
        // Ends the comparison at the first name out of place, since the kinds that follow would be
        // held against the wrong members. With "median" before "min" in a latency object, it stops
        // at index 0.
        ASSERT_EQ(Name, Key) << Where;
        // Only a kind with "?" lets null through here. A null under plain "n" goes on to the test
        // below, matches no letter's type and is reported.
        if (Kind.ends_with('?') && Member.IsNull())
            continue;
        // Only the first letter is read, so "n?" is judged as "n" once null is ruled out. For "a"
        // and "o" this tells the container's type and nothing of what it holds: callers check the
        // contents with calls of their own. A letter outside these five fits nothing and fails.
        const bool Fits = (Kind[0] == 'n' && Member.IsNumber()) || (Kind[0] == 's' && Member.IsString()) ||
                          (Kind[0] == 'b' && std::holds_alternative<bool>(Member.Data)) ||
                          (Kind[0] == 'a' && std::holds_alternative<TJsonArray>(Member.Data)) ||
                          (Kind[0] == 'o' && std::holds_alternative<TJsonObject>(Member.Data));
        // EXPECT rather than ASSERT, so one member of the wrong kind does not hide the others.
        EXPECT_TRUE(Fits) << Where << "." << Key << " is not of kind " << Kind;
    }
}

// Holds each item of an array against the same shape; an empty array passes. The items share one
// label without an index, so a wrong depth reads "load.dependencies[].depth is not of kind n" for
// whichever item it is.
void ExpectEachShape(const TValue& Array, const TShape& Shape, const std::string& Where)
{
    for (const TValue& Item : Array.Array())
        ExpectShape(Item, Shape, Where + "[]");
}

const TShape LatencyShape = {{"min", "n"}, {"median", "n"}, {"mean", "n"}, {"p99", "n"}, {"max", "n"}};
// latency_us is only known to be an object here; its five figures are checked against LatencyShape
// in a separate step.
const TShape PhaseShape = {{"planned", "n"},   {"made", "n"},    {"faulted", "n"},
                           {"cut_short", "b"}, {"seconds", "n"}, {"latency_us", "o"}};
// For a single call latency_us is one number or null, not the object of figures that a phase has.
const TShape SingleCallShape = {{"returned", "b"}, {"outcome", "s"}, {"result", "n?"}, {"latency_us", "n?"}};
// Shared by the figures before, the figures after and the growth per 1000 calls, so a change here
// changes what all three must hold.
const TShape FiguresShape = {
    {"threads", "n"}, {"handles", "n"}, {"gdi_objects", "n?"}, {"user_objects", "n?"}, {"private_bytes", "n"}};
const TShape ControlShape = {{"before", "s"}, {"after", "s"}};

// The members of each section's facts, and of what they hold.
void ExpectFactsShape(const std::string& Key, const TValue& Facts)
{
    // Each branch checks the members of the facts first and then goes into the arrays and objects
    // that have a shape of their own. A key added to AllSections needs a branch here, or it ends
    // in the failure at the bottom.
    if (Key == "load") {
        ExpectShape(Facts,
                    {{"file", "s?"}, {"searched", "b"}, {"library_bits", "n?"}, {"dependencies", "a"},
                     {"loaded", "b"}, {"base", "s?"}, {"load_ms", "n"}},
                    Key);
        ExpectEachShape(Facts["dependencies"],
                        {{"name", "s"}, {"depth", "n"}, {"path", "s?"}, {"problem", "s?"}, {"detail", "s?"}},
                        Key + ".dependencies");
    } else if (Key == "exports") {
        ExpectShape(Facts, {{"entry_points", "a"}, {"other_exports", "a"}, {"forwarded", "a"}}, Key);
        ExpectEachShape(Facts["entry_points"],
                        {{"name", "s"}, {"present", "b"}, {"forwarded_to", "s?"}, {"module", "s?"}},
                        Key + ".entry_points");
        ExpectEachShape(Facts["forwarded"], {{"name", "s"}, {"to", "s"}}, Key + ".forwarded");
    } else if (Key == "calling_convention") {
        ExpectShape(Facts, {{"argument_bytes_passed", "n"}, {"argument_bytes_removed", "n?"}, {"convention", "s?"}},
                    Key);
    } else if (Key == "callers_state") {
        ExpectShape(Facts, {{"entry_points", "a"}}, Key);
        ExpectEachShape(Facts["entry_points"],
                        {{"name", "s"}, {"calls", "n"}, {"changed_registers", "a"}, {"direction_flag_set", "b"},
                         {"x87_control", "o?"}, {"mxcsr", "o?"}, {"thread_changes", "a"}},
                        Key + ".entry_points");
        // The changes lie one level deeper, an array for each entry point, so they need a loop
        // over the entry points.
        for (const TValue& Entry : Facts["entry_points"].Array())
            ExpectEachShape(Entry["thread_changes"], {{"finding", "s"}, {"text", "s"}}, Key + ".thread_changes");
        // Either control word may be null on its own. ExpectShape refuses a null value as no
        // object, hence the test before each call.
        for (const TValue& Entry : Facts["entry_points"].Array())
            for (const char* Control : {"x87_control", "mxcsr"})
                if (!Entry[Control].IsNull())
                    ExpectShape(Entry[Control], ControlShape, Key + "." + Control);
    } else if (Key == "calls") {
        ExpectShape(Facts,
                    {{"init", "o?"}, {"full_speed", "o"}, {"polling", "o"}, {"statuses", "a"}, {"restart", "o?"},
                     {"switch_to_at", "o?"}, {"guard_ns", "n"}, {"guard_share", "n?"}, {"timeout", "o?"},
                     {"ended", "o?"}},
                    Key);
        // Both phases and their latencies must be objects, never null, so they are checked without
        // a null test, unlike the single calls below.
        for (const char* Phase : {"full_speed", "polling"}) {
            ExpectShape(Facts[Phase], PhaseShape, Key + "." + Phase);
            ExpectShape(Facts[Phase]["latency_us"], LatencyShape, Key + "." + Phase + ".latency_us");
        }
        // Null stands where there is no such call to tell of: a run with --no-restart has a null
        // restart.
        for (const char* Single : {"init", "restart", "switch_to_at"})
            if (!Facts[Single].IsNull())
                ExpectShape(Facts[Single], SingleCallShape, Key + "." + Single);
        ExpectEachShape(Facts["statuses"], {{"value", "n"}, {"count", "n"}}, Key + ".statuses");
        if (!Facts["timeout"].IsNull())
            ExpectShape(Facts["timeout"],
                        {{"entry_point", "s"},
                         {"arguments", "s"},
                         {"phase", "s"},
                         {"call", "n"},
                         {"seconds", "n"},
                         {"dump", "s?"}},
                        Key + ".timeout");
        if (!Facts["ended"].IsNull()) {
            ExpectShape(Facts["ended"],
                        {{"kind", "s"},
                         {"exit_code", "n"},
                         {"entry_point", "s"},
                         {"arguments", "s"},
                         {"phase", "s"},
                         {"call", "n"},
                         {"in_call", "b"},
                         {"callback", "s?"},
                         {"exception", "o?"}},
                        Key + ".ended");
            // Nested in the test of "ended", because there is an exception to look up only when
            // "ended" is an object. It may still be null by itself.
            if (!Facts["ended"]["exception"].IsNull())
                ExpectShape(Facts["ended"]["exception"], {{"code", "s"}, {"at", "s"}, {"thread", "n"}},
                            Key + ".ended.exception");
        }
    } else if (Key == "call_order") {
        ExpectShape(Facts, {{"strictness", "n"}, {"seed", "n?"}, {"checks", "a"}}, Key);
        ExpectEachShape(Facts["checks"], {{"name", "s"}, {"calls", "a"}, {"made", "b"}, {"faults", "a"}},
                        Key + ".checks");
        for (const TValue& Order : Facts["checks"].Array())
            ExpectEachShape(Order["faults"],
                            {{"entry_point", "s"},
                             {"call", "n"},
                             {"count", "n"},
                             {"in_devicetests_order", "b"},
                             {"message", "s"},
                             {"at", "s?"},
                             {"dump", "s?"}},
                            Key + ".checks.faults");
    } else if (Key == "unload") {
        // Two shapes are needed because ExpectShape counts members: unload_ms is absent, not null,
        // unless the library was unloaded, which makes five members against six. IsNull comes
        // first since std::get<bool> throws when the variant holds no bool.
        if (Facts["unloaded"].IsNull() || !std::get<bool>(Facts["unloaded"].Data)) {
            ExpectShape(Facts,
                        {{"unloaded", "b?"},
                         {"still_mapped", "b?"},
                         {"threads_left", "a"},
                         {"faults_in_image", "a"},
                         {"left_behind", "o?"}},
                        Key);
        } else {
            ExpectShape(Facts,
                        {{"unloaded", "b"},
                         {"unload_ms", "n"},
                         {"still_mapped", "b"},
                         {"threads_left", "a"},
                         {"faults_in_image", "a"},
                         {"left_behind", "o"}},
                        Key);
            // Needs no null test: once the library is unloaded, left_behind must be an object,
            // though each count in it may be null.
            ExpectShape(Facts["left_behind"], {{"handles", "n?"}, {"gdi_objects", "n?"}, {"user_objects", "n?"}},
                        Key + ".left_behind");
        }
    } else if (Key == "faults") {
        ExpectShape(Facts, {{"in_calls", "a"}, {"in_library_threads", "a"}, {"in_library_threads_repeated", "n"}},
                    Key);
        ExpectEachShape(Facts["in_calls"],
                        {{"entry_point", "s"},
                         {"phase", "s"},
                         {"call", "n"},
                         {"count", "n"},
                         {"message", "s"},
                         {"at", "s?"},
                         {"locks_left_held", "a"},
                         {"snapshot", "o?"},
                         {"dump", "s?"}},
                        Key + ".in_calls");
        ExpectEachShape(Facts["in_library_threads"],
                        {{"message", "s"}, {"at", "s?"}, {"snapshot", "o"}, {"dump", "s?"}},
                        Key + ".in_library_threads");
        // Both kinds of fault share the snapshot's shape. Null is allowed only for in_calls; for
        // in_library_threads the shape above has already reported it, and the test merely avoids a
        // second failure.
        for (const char* Kind : {"in_calls", "in_library_threads"})
            for (const TValue& Fault : Facts[Kind].Array())
                if (!Fault["snapshot"].IsNull())
                    ExpectShape(Fault["snapshot"], {{"registers", "o"}, {"code", "s"}, {"stack", "a"}},
                                Key + "." + Kind + ".snapshot");
    } else if (Key == "resources") {
        ExpectShape(Facts,
                    {{"before", "o"},
                     {"after", "o?"},
                     {"growth_per_1000_calls", "o?"},
                     {"per_entry_point", "a"},
                     {"settled", "o?"}},
                    Key);
        ExpectEachShape(Facts["per_entry_point"], {{"name", "s"}, {"calls_measured", "n"}, {"growth", "o"}},
                        Key + ".per_entry_point");
        // The same names as in FiguresShape, but here threads, handles and private_bytes may be
        // null too, so that shape cannot be reused.
        for (const TValue& Entry : Facts["per_entry_point"].Array())
            ExpectShape(Entry["growth"],
                        {{"threads", "n?"},
                         {"handles", "n?"},
                         {"gdi_objects", "n?"},
                         {"user_objects", "n?"},
                         {"private_bytes", "n?"}},
                        Key + ".per_entry_point.growth");
        ExpectShape(Facts["before"], FiguresShape, Key + ".before");
        if (!Facts["after"].IsNull())
            ExpectShape(Facts["after"], FiguresShape, Key + ".after");
        if (!Facts["growth_per_1000_calls"].IsNull())
            ExpectShape(Facts["growth_per_1000_calls"], FiguresShape, Key + ".growth_per_1000_calls");
    } else {
        // The caller passes keys from AllSections, so this is reached when a section is listed
        // there without a branch above.
        ADD_FAILURE() << "unknown section " << Key;
    }
}

}  // namespace

// The report's sections, in its order.
const std::vector<std::string> AllSections = {"load",       "exports", "calling_convention", "callers_state", "calls",
                                              "call_order", "faults",  "resources",          "unload"};

void ExpectReportShape(const TValue& Report)
{
    ExpectShape(Report,
                {{"checker", "s"},
                 {"bits", "n"},
                 {"library", "s"},
                 {"verdict", "s"},
                 {"exit_code", "n"},
                 {"seconds", "n"},
                 {"sections", "a"}},
                "report");
    // An ASSERT, because the loop further down indexes the report's sections by the positions of
    // AllSections.
    ASSERT_EQ(Report["sections"].Array().size(), AllSections.size());
    // The steps that sections time are parts of the whole check.
    double StepSeconds = 0;
    // Sections without a time of their own have null seconds and add nothing: 0.2, null and 0.5
    // make 0.7, which must not exceed the report's seconds.
    for (const TValue& Section : Report["sections"].Array())
        if (Section["seconds"].IsNumber())
            StepSeconds += Section["seconds"].Number();
    EXPECT_LE(StepSeconds, Report["seconds"].Number());
    for (size_t Index = 0; Index < AllSections.size(); ++Index) {
        const TValue& Section = Report["sections"].Array()[Index];
        ExpectShape(Section,
                    {{"number", "n"},
                     {"key", "s"},
                     {"title", "s"},
                     {"verdict", "s"},
                     {"reasons", "a"},
                     {"findings", "a"},
                     {"seconds", "n?"},
                     {"facts", "o"}},
                    "sections[" + std::to_string(Index) + "]");
        // Numbers count from one: "load" at index 0 is number 1, and "unload" at index 8 is number
        // 9.
        EXPECT_EQ(Section["number"].Number(), Index + 1);
        // The key chooses the shape of the facts below, so a section out of order ends the whole
        // check here instead of being held against another section's shape.
        ASSERT_EQ(Section["key"].String(), AllSections[Index]);
        EXPECT_FALSE(Section["reasons"].Array().empty()) << AllSections[Index] << ": every verdict has its reason";
        ExpectEachShape(Section["findings"],
                        {{"id", "s"}, {"severity", "s"}, {"entry_point", "s?"}, {"text", "s"}, {"fix", "s"}},
                        AllSections[Index] + ".findings");
        // A finding is one of the reasons, with its fix, and a WARN or FAIL has one at least.
        for (const TValue& Finding : Section["findings"].Array()) {
            EXPECT_FALSE(Finding["fix"].String().empty()) << Finding["id"].String();
            const auto& Reasons = Section["reasons"].Array();
            // The finding's text must equal a whole reason; being part of one is not enough.
            EXPECT_TRUE(std::any_of(Reasons.begin(), Reasons.end(),
                                    [&](const TValue& Reason) { return Reason.String() == Finding["text"].String(); }))
                << Finding["id"].String();
        }
        const std::string Verdict = Section["verdict"].String();
        // Compares two booleans, so it holds both ways: a WARN without findings fails, and so does
        // a PASS, SKIP or ERROR that has one.
        EXPECT_EQ(Verdict == "WARN" || Verdict == "FAIL", !Section["findings"].Array().empty()) << AllSections[Index];
        // A section that could not be checked at all has no facts.
        if (Section["facts"].Object().empty()) {
            EXPECT_TRUE(Verdict == "SKIP" || Verdict == "ERROR") << AllSections[Index];
        } else {
            // Facts that are not empty must be complete whatever the verdict, so a SKIP with some
            // facts still needs every member of its section.
            ExpectFactsShape(AllSections[Index], Section["facts"]);
        }
    }
}
