/*
 * Runs the profile operations as a chain of completions, each step started from the answer of the
 * one before. Connecting goes through load, save, a second load and start, and the first error
 * ends the chain, apart from that of the early stop. Progress and technical error details go to
 * standard output, while the caller gets the ProfileError itself.
 */
#include "App/Network/ProfileRoad.h"

#include <cstdio>
#include <memory>

namespace veltrune::network {
namespace {

// The technical side of an error, for standard output.
std::string described(const ProfileError& error) { return error.detail.empty() ? error.message : error.detail; }

void print(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  // Output to a pipe or file is buffered, so the flush makes each line appear at once.
  std::fflush(stdout);
}

}  // namespace

void startTunnelWithProfile(ProfileControl& profiles, const SessionValues& values, ProfileControl::Done done) {
  // The completions can run after this function has returned, so they capture the pointer by
  // value.
  auto* control = &profiles;
  profiles.load([control, values, done](std::optional<platform::control::TunnelProfile> loaded,
                                        std::optional<ProfileError> error) {
    if (error) return done(error);
    platform::control::TunnelProfile profile;
    if (loaded) {
      // A saved profile is reused as it is (its name kept); its tunnel is stopped first.
      profile = *loaded;
      // The answer is dropped: a failed stop does not end the road, and the save below is issued
      // without waiting for it.
      control->stop([](std::optional<ProfileError>) {});
    } else {
      profile.localizedDescription = kProfileDescription;
    }
    profile.enabled = true;
    profile.serverAddress = values.serverIP;
    profile.username = "username";
    // Replaces the whole configuration, so no key of an earlier session stays behind in a reused
    // profile.
    profile.providerConfiguration = providerConfiguration(values);
    control->save(profile, [control, profile, done](std::optional<ProfileError> error) {
      if (error) return done(error);
      print("VPN configuration saved successfully.");
      control->load([control, profile, done](std::optional<platform::control::TunnelProfile> reloaded,
                                             std::optional<ProfileError> error) {
        if (error) {
          print("Failed to load VPN preferences: " + described(*error));
          return done(error);
        }
        // A load can succeed and still bring no profile, so this case needs an error of its own or
        // the start would go ahead without one.
        if (!reloaded)
          return done(ProfileError{"VPN", -1, "隧道配置保存后没能读回。", "VPN manager is nil after loadFromPreferences"});
        control->start([control, reloaded, done](std::optional<ProfileError> error) {
          if (!error) {
            print("VPN started successfully.");
            return done(std::nullopt);
          }
          // The line adds the reloaded profile's enabled flag, the status number at this moment
          // and the profile's description, or "nil" when that is empty.
          print("Failed to start VPN: " + described(*error) + " " + (reloaded->enabled ? "true" : "false") + " " +
                "packetmoor status " + std::to_string(static_cast<int>(control->status())) + " " +
                (reloaded->localizedDescription.empty() ? std::string("nil") : reloaded->localizedDescription));
          done(error);
        });
      });
    });
  });
}

void stopTunnelOfProfile(ProfileControl& profiles) {
  auto* control = &profiles;
  profiles.load([control](std::optional<platform::control::TunnelProfile> loaded, std::optional<ProfileError> error) {
    if (error) {
      print("Failed to load VPN configuration: " + described(*error));
      return;
    }
    if (loaded) control->stop([](std::optional<ProfileError>) {});
  });
}

}  // namespace veltrune::network
