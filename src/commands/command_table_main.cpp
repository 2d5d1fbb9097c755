// Writes the window's types of the commands (every command the core registers: its name, its arguments'
// names and shapes, and its answer's shape), of the events the core sends (model/core_events.h) and the kinds
// of failure and warning the core tells (with their parameters' names) to the file it is given, only when it
// changed, so that the front end is built again only then. With --check it writes nothing and fails when the
// file differs.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "base/told_kinds.h"
#include "commands/command_groups.h"
#include "model/core_events.h"

namespace {

template <class Payload>
void add_event(quilvane::command_shapes::Types& types, std::string& out, std::string& names,
               quilvane::CoreEvent<Payload> event) {
  out += "  \"" + std::string(event.name) + "\": " + quilvane::command_shapes::ts<Payload>(types) + ";\n";
  names += "  \"" + std::string(event.name) + "\",\n";
}

std::string typescript() {
  quilvane::command_shapes::Types types;
  const auto shapes = quilvane::command_table().shapes(types);
  std::string commands;
  for (const auto& shape : shapes) {
    commands += "  " + std::string(shape.name) + ": [" + shape.arguments + ", " + shape.answer + "];\n";
  }
  std::string events;
  std::string event_names;
  std::apply([&](const auto&... event) { (add_event(types, events, event_names, event), ...); },
             quilvane::kCoreEvents);
  std::string told;
  for (const auto& kind : quilvane::kToldKinds) {
    std::string params;
    for (const std::string_view param : kind.params) {
      if (!param.empty()) params += (params.empty() ? "\"" : ", \"") + std::string(param) + "\"";
    }
    told += "  " + std::string(kind.name) + ": [" + params + "],\n";
  }
  return "// Written by the build from the core's command table (quilvane-command-table): do not edit.\n"
         "// A command the window calls must be one of these, with these arguments.\n" +
         types.declarations() + "\nexport interface CoreCommands {\n" + commands +
         "}\n\n// Every event the core sends the window, with its payload.\nexport interface CoreEvents {\n" +
         events + "}\nexport const coreEvents = [\n" + event_names +
         "] as const;\n\n// Every kind of failure and warning the core tells the window, with its "
         "parameters' names.\n"
         "export const toldKinds = {\n" +
         told + "} as const;\n";
}

}  // namespace

int main(int argc, char** argv) {
  const bool check = argc == 3 && std::string_view(argv[1]) == "--check";
  if (argc != 2 && !check) {
    std::fprintf(stderr, "usage: quilvane-command-table [--check] <file>\n");
    return 2;
  }
  const char* path = argv[argc - 1];
  const std::string wanted = typescript();
  std::ifstream in(path, std::ios::binary);
  std::ostringstream current;
  current << in.rdbuf();
  if (in && current.str() == wanted) return 0;
  if (check) {
    std::fprintf(stderr, "%s is not the core's command table: build again to regenerate it\n", path);
    return 1;
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << wanted;
  return out ? 0 : 1;
}
