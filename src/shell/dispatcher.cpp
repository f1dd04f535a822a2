/*
 * Turns a named call with JSON arguments into one run of a registered body and one reply.
 * Dispatcher::invoke finds the command in the table, wraps the responder in a Once and queues a
 * job on the task pool or the serial command thread; the job enters Core::run, which reads the
 * arguments, finds the body and answers with its value or its error. read_args does the checking,
 * so the Args accessors convert without testing values again. Bodies have to be in the Registry
 * before it is moved into the Dispatcher, which offers no way to add one later.
 */
#include "shell/dispatcher.hpp"

#include <atomic>
#include <stdexcept>

#include "core/diag.hpp"
#include "core/text.hpp"

namespace telva::shell {
namespace {

std::string in_guillemets(std::string_view s) {
  std::string out = "« ";
  out += s;
  out += " »";
  return out;
}

std::string missing_arg(std::string_view command, std::string_view key) {
  return "Commande " + in_guillemets(command) + " : argument " + in_guillemets(key) + " manquant.";
}

std::string_view expected_phrase(ArgType type) {
  switch (type) {
    case ArgType::text:
    case ArgType::opt_text: return "texte attendu";
    case ArgType::boolean:
    case ArgType::opt_boolean: return "booléen attendu";
    case ArgType::integer:
    case ArgType::opt_integer: return "nombre entier attendu";
    case ArgType::opt_byte: return "nombre entier de 0 à 255 attendu";
    case ArgType::opt_texts: return "liste de textes attendue";
    case ArgType::opt_object: return "objet attendu";
    case ArgType::opt_array: return "liste attendue";
  }
  return "type inattendu";
}

std::string invalid_arg(std::string_view command, std::string_view key, ArgType type) {
  return "Commande " + in_guillemets(command) + " : argument " + in_guillemets(key) + " invalide (" +
         std::string(expected_phrase(type)) + ").";
}

std::string unreadable_args(std::string_view command, std::string_view key) {
  return "Commande " + in_guillemets(command) + " : arguments illisibles (JSON attendu) pour " +
         in_guillemets(key) + ".";
}

// Judges a present, non-null value: read_args deals with null and absent ones first, which is why
// an optional type is tested just like its required twin. Each test must admit only what the
// matching Args accessor can convert, since that accessor does not check again.
bool accepts(ArgType type, const Json& v) {
  switch (type) {
    case ArgType::text:
    case ArgType::opt_text: return v.is_string();
    case ArgType::boolean:
    case ArgType::opt_boolean: return v.is_boolean();
    case ArgType::integer:
    case ArgType::opt_integer: return json::as_i64(v).has_value();
    case ArgType::opt_byte: return json::as_u8(v).has_value();
    case ArgType::opt_texts:
      if (!v.is_array()) return false;
      for (const auto& item : v) {
        if (!item.is_string()) return false;
      }
      return true;
    case ArgType::opt_object: return v.is_object();
    case ArgType::opt_array: return v.is_array();
  }
  return false;
}

// Holds the responder of one invocation and makes sure it is called exactly once: a second
// answer is dropped, and an invocation whose job is destroyed without answering (it never ran,
// or escaped every handler) is answered when the last holder lets go.
class Once {
 public:
  Once(Responder respond, std::string command)
      : respond_(std::move(respond)), command_(std::move(command)) {}
  Once(const Once&) = delete;
  Once& operator=(const Once&) = delete;
  ~Once() {
    if (!answered_.load()) {
      answer(Reply{false, "La commande " + in_guillemets(command_) +
                              " a été interrompue avant de répondre."});
    }
  }

  void answer(Reply reply) noexcept {
    // The exchange lets one caller through even when two threads answer together, and that caller
    // alone goes on to use respond_, which therefore needs no lock.
    if (answered_.exchange(true)) return;
    // A responder that throws is logged and not called again, as the flag is already set. Letting
    // the exception out would end the process: this method is noexcept and also runs from the
    // destructor.
    try {
      if (respond_) respond_(std::move(reply));
    } catch (...) {
      diag::write(diag::kApp, "commande " + command_ + " : la réponse n'a pas pu être remise");
    }
    respond_ = nullptr;
  }

 private:
  Responder respond_;
  std::string command_;
  std::atomic<bool> answered_{false};
};

}  // namespace

std::string unknown_command_message(std::string_view name) {
  return "Commande inconnue : " + in_guillemets(name) + ".";
}

// --- Arguments -------------------------------------------------------------------------------

Result<Args> read_args(const CommandSpec& spec, std::string_view args_json) {
  std::map<std::string, Json, std::less<>> values;
  std::optional<Json> doc;
  bool unreadable = false;
  if (text::trim_ascii(args_json).empty()) {
    doc = Json::object();  // the shell sends nothing for a call without arguments
  } else if (auto parsed = json::parse(args_json); parsed) {
    doc = std::move(*parsed);
  } else {
    // Only noted here, because the message has to name an argument: a command that declares none
    // still runs when its text is not JSON.
    unreadable = true;
  }
  static const Json kNoArguments = Json::object();
  // Text such as [1] or 5 is valid JSON but no object, so it lands on the empty one: a required
  // argument is then reported missing and optional ones read as null.
  const Json& object = (doc && doc->is_object()) ? *doc : kNoArguments;
  for (const auto& arg : spec.args) {
    if (unreadable) return fail(unreadable_args(spec.name, arg.name));
    auto it = object.find(arg.name);
    if (it == object.end() || it->is_null()) {
      if (!is_optional(arg.type)) return fail(missing_arg(spec.name, arg.name));
      // Stored as null rather than left out, so that there is an entry for every declared
      // argument; value_of dereferences its lookup on the strength of that.
      values.emplace(arg.name, nullptr);
      continue;
    }
    if (!accepts(arg.type, *it)) return fail(invalid_arg(spec.name, arg.name, arg.type));
    values.emplace(arg.name, *it);
  }
  return Args(&spec, std::move(values));
}

// Searches the declared arguments first, so that a wrong key or type throws even when the page
// sent nothing for it. Core::run catches the exception and turns it into an internal error reply.
const Json& Args::value_of(std::string_view key, ArgType expected) const {
  for (const auto& a : spec_->args) {
    if (a.name != key) continue;
    if (a.type != expected) {
      throw std::logic_error("argument " + std::string(key) + " de " + spec_->name +
                             " lu comme " + std::string(arg_type_name(expected)) +
                             " au lieu de " + std::string(arg_type_name(a.type)));
    }
    return values_.find(key)->second;
  }
  throw std::logic_error("argument " + std::string(key) + " inconnu pour " + spec_->name);
}

std::string Args::text(std::string_view key) const {
  return value_of(key, ArgType::text).get<std::string>();
}

std::optional<std::string> Args::opt_text(std::string_view key) const {
  const Json& v = value_of(key, ArgType::opt_text);
  if (v.is_null()) return std::nullopt;
  return v.get<std::string>();
}

bool Args::boolean(std::string_view key) const {
  return value_of(key, ArgType::boolean).get<bool>();
}

std::optional<bool> Args::opt_boolean(std::string_view key) const {
  const Json& v = value_of(key, ArgType::opt_boolean);
  if (v.is_null()) return std::nullopt;
  return v.get<bool>();
}

std::int64_t Args::integer(std::string_view key) const {
  // Cannot be empty: accepts let the value through only because the same conversion succeeded.
  return *json::as_i64(value_of(key, ArgType::integer));
}

std::optional<std::int64_t> Args::opt_integer(std::string_view key) const {
  const Json& v = value_of(key, ArgType::opt_integer);
  if (v.is_null()) return std::nullopt;
  return *json::as_i64(v);
}

std::optional<std::uint8_t> Args::opt_byte(std::string_view key) const {
  const Json& v = value_of(key, ArgType::opt_byte);
  if (v.is_null()) return std::nullopt;
  return *json::as_u8(v);
}

std::optional<std::vector<std::string>> Args::opt_texts(std::string_view key) const {
  const Json& v = value_of(key, ArgType::opt_texts);
  if (v.is_null()) return std::nullopt;
  // An empty list gives an empty vector, which a body can tell from the nullopt of an argument not
  // given.
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& item : v) out.push_back(item.get<std::string>());
  return out;
}

std::optional<Json> Args::opt_object(std::string_view key) const {
  const Json& v = value_of(key, ArgType::opt_object);
  if (v.is_null()) return std::nullopt;
  return v;
}

std::optional<Json> Args::opt_array(std::string_view key) const {
  const Json& v = value_of(key, ArgType::opt_array);
  if (v.is_null()) return std::nullopt;
  return v;
}

// --- Registry --------------------------------------------------------------------------------

void Registry::add(std::string_view name, Body body) {
  if (!find_command(name)) {
    throw std::logic_error("corps enregistré pour une commande absente de la table : " +
                           std::string(name));
  }
  if (!body) throw std::logic_error("corps vide pour la commande " + std::string(name));
  if (!bodies_.emplace(std::string(name), std::move(body)).second) {
    throw std::logic_error("commande enregistrée deux fois : " + std::string(name));
  }
}

const Body* Registry::find(std::string_view name) const {
  auto it = bodies_.find(name);
  return it == bodies_.end() ? nullptr : &it->second;
}

// --- Dispatcher ------------------------------------------------------------------------------

struct Dispatcher::Core {
  // Jobs hold the Core through a shared_ptr, so a task still running after the Dispatcher is gone
  // finds its state, ports and registry. env and pool are plain pointers: whoever supplies them
  // through Options has to keep them alive that long.
  std::shared_ptr<AppState> state;
  Ports ports;
  Registry registry;
  Env* env;
  TaskPool* pool;

  // May run on several threads at once, the command thread and the pool's; the registry needs no
  // lock because nothing changes it after construction.
  void run(const CommandSpec& spec, std::string_view args_json, Once& once) {
    auto args = read_args(spec, args_json);
    if (!args) {
      once.answer(Reply{false, std::move(args.error())});
      return;
    }
    const Body* body = registry.find(spec.name);
    if (!body) {
      once.answer(Reply{false, std::string(kNotYetAvailable)});
      return;
    }
    // ctx and args live only until run returns, so a body that leaves work behind on another
    // thread must copy state_handle and the values it needs, not keep references to these two.
    CommandContext ctx{*state, state, ports, *env, *pool, spec.name};
    try {
      CommandResult result = (*body)(ctx, *args);
      if (result) {
        once.answer(Reply{true, std::move(*result).text()});
      } else {
        once.answer(Reply{false, std::move(result.error())});
      }
    } catch (const std::exception& e) {
      internal_error(spec.name, e.what(), once);
    } catch (...) {
      internal_error(spec.name, "exception inconnue", once);
    }
  }

  static void internal_error(std::string_view command, std::string_view what, Once& once) {
    diag::write(diag::kApp, "commande " + std::string(command) + " : erreur interne : " +
                                std::string(what));
    once.answer(Reply{false, "Erreur interne de l'application : " + std::string(what)});
  }
};

Dispatcher::Dispatcher(std::shared_ptr<AppState> state, Ports ports, Registry registry)
    : Dispatcher(std::move(state), std::move(ports), std::move(registry), Options{}) {}

Dispatcher::Dispatcher(std::shared_ptr<AppState> state, Ports ports, Registry registry,
                       Options options)
    : core_(std::make_shared<Core>(Core{std::move(state), std::move(ports), std::move(registry),
                                        options.env ? options.env : &Env::process(),
                                        options.pool ? options.pool : &TaskPool::shared()})) {
  // Tests the member, not the parameter, which has been moved from and is null by now.
  if (!core_->state) throw std::logic_error("Dispatcher sans état de l'application");
}

// commands_ is declared after core_ and so is destroyed first, while this object still holds its
// Core. Pool tasks are not waited for.
Dispatcher::~Dispatcher() = default;

bool Dispatcher::invoke(std::string name, std::string args_json, Responder respond) {
  const CommandSpec* spec = find_command(name);
  if (!spec) return false;
  // Created only once the name is known, since destroying an unanswered Once calls the responder,
  // and an unknown name must leave it uncalled.
  auto once = std::make_shared<Once>(std::move(respond), spec->name);
  // The job gets its own handle on once and this function keeps another. If posting throws and the
  // job is destroyed, the Once survives for the handler below to answer with the precise cause
  // instead of the destructor's general message.
  auto job = [core = core_, spec, args = std::move(args_json), once] {
    core->run(*spec, args, *once);
  };
  try {
    if (spec->runs == RunMode::task) {
      core_->pool->post(std::move(job));
    } else {
      commands_.post(std::move(job));
    }
  } catch (const std::exception& e) {
    // The job could not be queued (no thread could be started): answer now.
    once->answer(Reply{false, "La commande " + in_guillemets(spec->name) +
                                  " n'a pas pu être lancée : " + e.what()});
  }
  return true;
}

void Dispatcher::drain_command_thread() { commands_.drain(); }

}  // namespace telva::shell
