/*
 * Binds three command names to their handlers. Cancelling and the write-approval switch only
 * change shared application state and answer JSON null, while `send_message` comes from turn.hpp.
 */
#include "agent/turn_commands.hpp"

#include "agent/turn.hpp"

namespace telva::agent {
namespace {

shell::CommandResult cancel_message(shell::CommandContext& ctx, const shell::Args&) {
  cancel_running_turn(ctx.state);
  return shell::JsonText::null();
}

shell::CommandResult set_auto_approve_writes(shell::CommandContext& ctx, const shell::Args& args) {
  ctx.state.auto_approve_writes.set(args.boolean("enabled"));
  return shell::JsonText::null();
}

}  // namespace

void cancel_running_turn(shell::AppState& state) {
  // The flag is raised inside `with`, on whatever handle the slot holds at that moment; an empty
  // slot makes this a no-op.
  state.turn.with([](const shell::SharedSlot<shell::TurnControl>::Handle& turn) {
    if (turn) turn->cancelled = true;
  });
}

void register_agent_commands(shell::Registry& registry) {
  registry.add("send_message", send_message);
  registry.add("cancel_message", cancel_message);
  registry.add("set_auto_approve_writes", set_auto_approve_writes);
}

}  // namespace telva::agent
