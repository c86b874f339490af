// The calling convention: whether each entry point removes from the stack what it is passed.
#include "Sections.h"

#include "Findings.h"
#include "SysUtils.h"

// The convention is measured on QEL_Init alone, the one entry point that takes an argument. The
// others are only checked for removing bytes that nobody passed.
void JudgeConvention(const TObservations& Seen, TSection& Section)
{
    // Has to stay a reference: the loop at the end leaves QEL_Init out by comparing addresses, and
    // a copy would never match.
    const TEntryPointRecord& Init = Seen.Init;
    Section.Facts.Set("argument_bytes_passed", Init.ArgumentBytesPassed);
    // The pointer size tells which build is running. The return also skips the loop over the other
    // entry points, since no callee removes arguments there.
    if (sizeof(void*) == 8) {
        Section.Facts.Set("argument_bytes_removed", TJson()).Set("convention", "x64");
        Section.Judge(TVerdict::Pass,
                      L"x86_64 has one calling convention, in which the caller removes the "
                      L"arguments.");
        return;
    }
    const std::optional<unsigned> Removed = Init.ArgumentBytesRemoved;
    Section.Facts.Set("argument_bytes_removed", Removed ? TJson(*Removed) : TJson());
    // No measurement and a measurement of 0 are different things: the first skips the judgement,
    // the second means cdecl. With 4 bytes passed, 4 removed is stdcall, 0 is cdecl, and 8 is
    // neither and fails.
    if (!Removed) {
        Section.Facts.Set("convention", TJson());
        Section.Judge(TVerdict::Skip, L"QEL_Init(0) did not return, so its convention could not be measured.");
    } else if (*Removed == Init.ArgumentBytesPassed) {
        Section.Facts.Set("convention", "stdcall");
        Section.Judge(TVerdict::Pass,
                      L"QEL_Init removes its argument from the stack: the standard calling "
                      L"convention (stdcall), as declared.");
    } else if (*Removed == 0) {
        Section.Facts.Set("convention", "cdecl");
        Section.Find(Finding::CConvention, TVerdict::Warn,
                     L"QEL_Init leaves its argument on the stack: the C calling convention (cdecl), not the "
                     L"standard one (stdcall) that it is declared with. DeviceTest survives it, but a caller "
                     L"that trusts the declaration loses 4 bytes of stack at every call.",
                     L"QEL_Init");
    } else {
        // Left empty, as the number of bytes removed fits neither convention.
        Section.Facts.Set("convention", TJson());
        Section.Find(Finding::WrongArgumentRemoval, TVerdict::Fail,
                     Concat({L"QEL_Init removes ", std::to_wstring(*Removed),
                             L" bytes from the stack where 4 were passed: every caller's stack is broken."}),
                     L"QEL_Init");
    }
    // The others take no arguments, so they have none to remove under either convention.
    for (const TEntryPointRecord* Record : Seen.Records())
        if (Record != &Init && Record->UnexpectedBytesRemoved)
            Section.Find(Finding::RemovalWithoutArguments, TVerdict::Fail,
                         Concat({Record->Name, L" removes ", std::to_wstring(*Record->UnexpectedBytesRemoved),
                                 L" bytes from the stack where none were passed: every caller's stack is broken."}),
                         Record->Name);
}
