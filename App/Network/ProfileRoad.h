#pragma once
// The two profile roads of the network model: write the session into the profile and start it
// (connect), or stop the saved profile's tunnel (disconnect).

#include "App/Network/NetworkRules.h"
#include "App/Network/ProfileControl.h"

namespace veltrune::network {

inline constexpr const char* kProfileDescription = "Quorlane";
inline constexpr const char* kProviderBundleIdentifier = "quorlane.vantorel.TunnelProvider";

// Loads the profile (stopping its tunnel when one is saved), rewrites it with `values`, saves,
// reloads and starts it. `done` runs exactly once: with the first error met, or with none once
// the start is under way. `profiles` must outlive the road.
void startTunnelWithProfile(ProfileControl& profiles, const SessionValues& values, ProfileControl::Done done);

// Stops the saved profile's tunnel; a load error is only printed, no profile stops nothing.
void stopTunnelOfProfile(ProfileControl& profiles);

}  // namespace veltrune::network
