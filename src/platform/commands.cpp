/*
 * Registers the two exchange log commands, then the sign-in ones. Each log handler ignores its
 * context and arguments, calls the process-wide log and turns the Result into a CommandResult,
 * passing on the error or unwrapping the value.
 */
#include "platform/commands.hpp"

#include "platform/exchange_log.hpp"
#include "platform/signin_commands.hpp"

namespace telva::platform {

void register_platform_commands(shell::Registry& registry) {
  registry.add("exchange_log_entries",
               [](shell::CommandContext&, const shell::Args&) -> shell::CommandResult {
                 auto entries = exchange_log_entries();
                 if (!entries) return fail(entries.error());
                 return *entries;
               });
  registry.add("clear_exchange_log",
               [](shell::CommandContext&, const shell::Args&) -> shell::CommandResult {
                 auto done = clear_exchange_log();
                 if (!done) return fail(done.error());
                 return *done;
               });
  register_signin_commands(registry);
}

}  // namespace telva::platform
