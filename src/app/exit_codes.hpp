#pragma once
// How the process ends, as the manual page lists them.
namespace pelorn::app {

// The window was closed or an exit was asked for, or a signal to end came (SIGTERM, SIGINT,
// SIGHUP); or a later start handed over to the Pelorn that runs for its data folder.
inline constexpr int kExitNormal = 0;
// Start-up failed: a data folder that cannot be made or is refused, a database that cannot be
// opened, no window. With a display the start also shows why in a dialog, and ends once it is
// closed (as it does with kExitNotReached).
inline constexpr int kExitStartupFailure = 101;
// A Pelorn runs for the data folder but could not be reached, or did not answer in time: nothing
// was done, and starting again later may get through. The code of a temporary failure
// (EX_TEMPFAIL), so that a script can tell it from a failed start.
inline constexpr int kExitNotReached = 75;

}  // namespace pelorn::app
