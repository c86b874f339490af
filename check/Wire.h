// The observations as the checking process sends them to DeviceCheck, which judges them: each
// message holds all of them as they stand, but for the times of the calls, of which it holds
// those taken since the message before. A message that arrives whole replaces what the one before
// said, so DeviceCheck always holds the last complete word of the checking process.
#pragma once

#include "Observations.h"

#include <string>
#include <string_view>

// What the checking process says besides its observations.
struct TWireHeader {
    bool Finished = false;  // its work is done: it ends next, and what ends it is no finding
    std::wstring Failure;   // the checker's own failure there, which cut the check short
};

// The times of each phase already sent, which the next message leaves out.
struct TTimesSent {
    size_t FullSpeed = 0, Polling = 0;
};

// Appends the message to Into, taking nothing from the heap while Into's capacity suffices: the
// last word at a hang is made while the hanging call may hold the heap's lock.
void EncodeObservations(const TWireHeader& Header, const TObservations& Seen, TTimesSent& Sent, std::string& Into);

// Applies a message to Seen, but for its options and the time of the whole check, which are
// DeviceCheck's own. Throws Exception for a message that does not hold what it should.
TWireHeader DecodeObservations(std::string_view Message, TObservations& Seen);
