// An assistant turn run in-process: a scripted model behind the model-call seam, a message
// store that can be told to fail, recorded events with an optional hook, and tools answered by
// a test function or by the real executor.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/agent_loop.hpp"
#include "agent/tool_catalogue.hpp"
#include "support/fake_ports.hpp"

namespace telva::agent::test {

// Model replies in chat-completion form.
inline Json reply_message(Json message, Json finish = "stop") {
  return Json{{"choices", Json::array({Json{{"message", std::move(message)},
                                            {"finish_reason", std::move(finish)}}})}};
}
inline Json answer(std::string text, Json finish = "stop") {
  return reply_message(Json{{"role", "assistant"}, {"content", std::move(text)}},
                       std::move(finish));
}
inline Json call_text(std::string id, std::string name, std::string arguments) {
  return Json{{"id", std::move(id)},
              {"type", "function"},
              {"function", {{"name", std::move(name)}, {"arguments", std::move(arguments)}}}};
}
inline Json call(std::string id, std::string name, const Json& arguments = Json::object()) {
  return call_text(std::move(id), std::move(name), json::dump(arguments));
}
inline Json tool_calls(std::vector<Json> calls, Json finish = "tool_calls") {
  return reply_message(Json{{"role", "assistant"},
                            {"content", nullptr},
                            {"tool_calls", Json(std::move(calls))}},
                       std::move(finish));
}

// Events recorded in order; `hook` runs after each one is recorded.
class RecordingEvents : public EventEmitter {
 public:
  void emit(std::string_view event, const Json& payload) override {
    {
      std::lock_guard lock(mu_);
      events_.push_back({std::string(event), payload});
    }
    if (hook) hook(payload.value("stage", ""), payload.value("detail", ""));
  }
  // "stage: detail" for each agent-progress event.
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& [name, payload] : events_) {
      if (name == kAgentProgressEvent) {
        out.push_back(payload.value("stage", "") + ": " + payload.value("detail", ""));
      }
    }
    return out;
  }
  std::function<void(const std::string& stage, const std::string& detail)> hook;

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, Json>> events_;
};

struct ModelCall {
  ModelMessages messages;
  std::vector<std::string> tool_names;
  bool forced = false;
};

// Over any test base (the fake platform's, for tools that reach it).
template <class Base>
class BasicTurnFixture : public Base {
 public:
  void SetUp() override {
    Base::SetUp();
    context.kind = "unrestricted";
    context.folder = files::ProjectFolder{"/projets/demo"};
    context.tools = build_tool_catalogue({.has_folder = true, .kind = "unrestricted"});
    context.session_id = "projet-1";
    context.conversation_id = "conv-1";
    messages.push_back(Json{{"role", "system"}, {"content", "Tu es l’assistant."}});
    messages.push_back(Json{{"role", "user"}, {"content", "Bonjour"}});
  }

  // Replies given in order (replacing any left over); once the script is spent, `next_reply`
  // answers (or the test fails).
  void script(std::vector<Result<Json>> replies) {
    replies_.assign(std::make_move_iterator(replies.begin()),
                    std::make_move_iterator(replies.end()));
  }
  std::function<Result<Json>(std::size_t call_index)> next_reply;
  // Runs inside the model call, before it answers (to raise the cancel flag there).
  std::function<void()> during_model_call;

  // Tools: answered by this function when set, otherwise by the real executor.
  std::function<ToolOutcome(ToolCallEnv&, std::string_view, const Json&)> tool;

  // The store fails for the message for which this answers an error.
  std::function<std::optional<std::string>(const Json&)> store_failure;

  TurnServices services() {
    TurnServices s;
    s.events = events;
    s.dialogs = dialogs;
    s.auto_approve_writes = [this] { return auto_approve.load(); };
    s.save_message = [this](const Json& m) -> Result<Json> {
      std::lock_guard lock(mu_);
      if (store_failure) {
        if (auto e = store_failure(m)) return fail(*e);
      }
      stored.push_back(m);
      return m;
    };
    s.call_model = [this](const AgentContext&, const ModelMessages& m, std::string_view,
                          const std::vector<Json>& tools, bool forced) -> Result<Json> {
      ModelCall c{m, {}, forced};
      for (const auto& t : tools) c.tool_names.emplace_back(tool_name(t));
      calls.push_back(std::move(c));
      if (during_model_call) during_model_call();
      if (!replies_.empty()) {
        auto r = std::move(replies_.front());
        replies_.pop_front();
        return r;
      }
      if (next_reply) return next_reply(calls.size() - 1);
      ADD_FAILURE() << "model called once more than scripted";
      return fail("plus de réponse");
    };
    s.execute_tool = [this](ToolCallEnv& env, std::string_view name,
                            const Json& arguments) -> ToolOutcome {
      executed.push_back({std::string(name), arguments});
      if (tool) return tool(env, name, arguments);
      return execute_tool_call(env, name, arguments);
    };
    return s;
  }

  Result<ModelMessages> run() {
    TurnServices s = services();
    return run_agent_turn(context, messages, "jeton", cancelled, s);
  }

  // Roles of the stored messages, in order.
  std::vector<std::string> stored_roles() const {
    std::vector<std::string> out;
    for (const auto& m : stored) out.push_back(m.value("role", "?"));
    return out;
  }
  const Json& last_stored() const { return stored.back(); }

  AgentContext context;
  ModelMessages messages;
  std::atomic<bool> cancelled{false};
  std::atomic<bool> auto_approve{false};
  std::shared_ptr<RecordingEvents> events = std::make_shared<RecordingEvents>();
  std::shared_ptr<testing::FakeDialogs> dialogs = std::make_shared<testing::FakeDialogs>();

  std::vector<ModelCall> calls;
  std::vector<std::pair<std::string, Json>> executed;
  std::vector<Json> stored;

 private:
  std::mutex mu_;
  std::deque<Result<Json>> replies_;
};

using TurnFixture = BasicTurnFixture<::testing::Test>;

}  // namespace telva::agent::test
