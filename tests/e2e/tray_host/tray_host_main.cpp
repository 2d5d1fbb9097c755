// A stand-in for the desktop's tray host, for the real-window tests: it owns the StatusNotifier watcher's
// name on the test's own session bus, takes the program's item, and on "dump" from its input prints the
// labels of the item's menu (as the host would show them) as one JSON array; on "click <label>" it clicks the
// menu's first item of that label, as a person does, and prints "clicked" (or "no such item").
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include <gio/gio.h>

namespace {

// GDBus checks incoming calls against this description, so method_call can unpack its argument as
// a string without testing the type. main registers the first interface in it.
constexpr const char* kWatcherXml =
    "<node><interface name='org.kde.StatusNotifierWatcher'>"
    "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
    "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
    "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
    "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
    "<property name='ProtocolVersion' type='i' access='read'/>"
    "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
    "<signal name='StatusNotifierItemUnregistered'><arg type='s'/></signal>"
    "<signal name='StatusNotifierHostRegistered'/>"
    "</interface></node>";

// Set once in main before the loop runs, then used for every call to the item.
GDBusConnection* bus = nullptr;
// The bus name of the connection that registered last, empty until one has. click and dump take
// empty to mean there is no item to ask.
std::string item_sender;
std::string item_path;

// Flushed on every line: output to a pipe is buffered in blocks, and a reader waiting for the
// answer would otherwise not get it.
void print(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

std::string quoted(const char* text) {
  std::string out = "\"";
  for (const char* c = text; *c; ++c) {
    if (*c == '"' || *c == '\\') out += '\\';
    out += *c;
  }
  return out + "\"";
}

// Runs on the main loop, as the commands do, so the item's name and path need no lock.
void method_call(GDBusConnection*, const char* sender, const char*, const char*, const char* method,
                 GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
  if (std::string(method) == "RegisterStatusNotifierItem") {
    const char* service = nullptr;
    g_variant_get(parameters, "(&s)", &service);
    item_sender = sender;
    // The argument may be an object path or a bus name. One that starts with '/' is taken as the
    // path, anything else means the usual path, and in both cases the item is reached through the
    // caller's own bus name.
    item_path = service[0] == '/' ? service : "/StatusNotifierItem";
    print("registered");
  }
  // Every call gets an empty reply, the host registration too, or its caller would wait until its
  // timeout.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* get_property(GDBusConnection*, const char*, const char*, const char*, const char* name, GError**,
                       gpointer) {
  const std::string property(name);
  if (property == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
  if (property == "ProtocolVersion") return g_variant_new_int32(0);
  // What is left is the list of items. The array type is given up front because an empty array has
  // no element to take it from. A registered item reads like ":1.5/StatusNotifierItem".
  GVariantBuilder items;
  g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
  if (!item_sender.empty()) g_variant_builder_add(&items, "s", (item_sender + item_path).c_str());
  return g_variant_builder_end(&items);
}

/// The id of the first item labelled `wanted`, or -1.
gint32 find_item(GVariant* node, const std::string& wanted) {
  gint32 id = 0;
  GVariant* properties = nullptr;
  GVariant* children = nullptr;
  // The '@' forms hand over references of their own, which are released at the end.
  g_variant_get(node, "(i@a{sv}@av)", &id, &properties, &children);
  const char* label = nullptr;
  // The label points into the properties, so it is compared before they are released. An item
  // without a label never matches.
  gint32 found = g_variant_lookup(properties, "label", "&s", &label) && label && wanted == label ? id : -1;
  GVariantIter iter;
  g_variant_iter_init(&iter, children);
  GVariant* child = nullptr;
  // The result is tested before the next child is fetched, so the search stops at the first match
  // and holds no child it would not release.
  while (found < 0 && g_variant_iter_next(&iter, "v", &child)) {
    found = find_item(child, wanted);
    g_variant_unref(child);
  }
  g_variant_unref(properties);
  g_variant_unref(children);
  return found;
}

void collect_labels(GVariant* node, std::string& out) {
  gint32 id = 0;
  GVariant* properties = nullptr;
  GVariant* children = nullptr;
  g_variant_get(node, "(i@a{sv}@av)", &id, &properties, &children);
  const char* label = nullptr;
  if (g_variant_lookup(properties, "label", "&s", &label) && label) {
    // The caller starts `out` with "[", so a length above 1 means a label is already there and a
    // comma is due.
    if (out.size() > 1) out += ",";
    out += quoted(label);
  }
  GVariantIter iter;
  g_variant_iter_init(&iter, children);
  GVariant* child = nullptr;
  while (g_variant_iter_next(&iter, "v", &child)) {
    collect_labels(child, out);
    g_variant_unref(child);
  }
  g_variant_unref(properties);
  g_variant_unref(children);
}

/// The menu's object path and its layout, asked as a host does before showing it; null on failure, whose
/// words are then in `failure`.
GVariant* menu_layout(std::string& path, std::string& failure) {
  GError* error = nullptr;
  // Two calls in turn: the item's Menu property gives the menu's path, then the menu at that path
  // gives its layout. Each blocks the main loop for up to five seconds.
  GVariant* menu = g_dbus_connection_call_sync(
      bus, item_sender.c_str(), item_path.c_str(), "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (!menu) {
    failure = error->message;
    return nullptr;
  }
  GVariant* inner = nullptr;
  g_variant_get(menu, "(v)", &inner);
  // Copied into the caller's string before the variant that holds it is released.
  path = g_variant_get_string(inner, nullptr);
  g_variant_unref(inner);
  g_variant_unref(menu);
  const char* labels[] = {"label", nullptr};
  // Parent 0 with depth -1 asks for the whole tree from the root, with only the label of each
  // item. The caller releases the layout.
  GVariant* layout = g_dbus_connection_call_sync(
      bus, item_sender.c_str(), path.c_str(), "com.canonical.dbusmenu", "GetLayout",
      g_variant_new("(ii^as)", 0, -1, labels), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (!layout) failure = error->message;
  return layout;
}

void click(const std::string& wanted) {
  std::string path;
  std::string failure;
  // With no item registered nothing is asked and `failure` stays empty, so the only answer is "no
  // such item".
  GVariant* layout = item_sender.empty() ? nullptr : menu_layout(path, failure);
  if (!layout) {
    if (!failure.empty()) print("error: " + failure);
    return print("no such item");
  }
  guint32 revision = 0;
  GVariant* root = nullptr;
  g_variant_get(layout, "(u@(ia{sv}av))", &revision, &root);
  const gint32 id = find_item(root, wanted);
  g_variant_unref(root);
  g_variant_unref(layout);
  // Ids from 0 up are real, the root's being 0, so only a negative one means not found.
  if (id < 0) return print("no such item");
  GError* error = nullptr;
  GVariant* done =
      g_dbus_connection_call_sync(bus, item_sender.c_str(), path.c_str(), "com.canonical.dbusmenu", "Event",
                                  g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr,
                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (!done) return print(std::string("error: ") + error->message);
  g_variant_unref(done);
  print("clicked");
}

/// Asks the item for its menu's layout, as a host does before showing it.
void dump() {
  if (item_sender.empty()) return print("[]");
  std::string path;
  std::string failure;
  GVariant* layout = menu_layout(path, failure);
  if (!layout) return print("[\"error: " + failure + "\"]");
  guint32 revision = 0;
  GVariant* root = nullptr;
  g_variant_get(layout, "(u@(ia{sv}av))", &revision, &root);
  std::string out = "[";
  collect_labels(root, out);
  print(out + "]");
  g_variant_unref(root);
  g_variant_unref(layout);
}

// Takes over the line that the reader thread allocated and frees it. Returning G_SOURCE_REMOVE
// keeps the loop from calling again with the freed string.
gboolean on_command(gpointer line) {
  auto* text = static_cast<std::string*>(line);
  if (*text == "dump") dump();
  // Six characters are the length of "click ", so "click Quit" looks for "Quit", and spaces within
  // a label are kept.
  if (text->starts_with("click ")) click(text->substr(6));
  delete text;
  return G_SOURCE_REMOVE;
}

}  // namespace

int main() {
  GError* error = nullptr;
  bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    std::fprintf(stderr, "no session bus: %s\n", error->message);
    return 1;
  }
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
  static const GDBusInterfaceVTable vtable = {method_call, get_property, nullptr, {}};
  // The object is registered before the name is asked for, so a program that sees the name can
  // call it at once. "ready" is printed only when the name is held.
  g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", info->interfaces[0], &vtable, nullptr,
                                    nullptr, nullptr);
  g_bus_own_name_on_connection(
      bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
      +[](GDBusConnection*, const char*, gpointer) { print("ready"); }, nullptr, nullptr, nullptr);
  // Commands arrive on standard input; the answers are made on the main loop.
  std::thread([] {
    // The reader only queues each line. g_idle_add passes it to the main loop's thread, which
    // alone touches the item's state and the bus.
    for (std::string line; std::getline(std::cin, line);) g_idle_add(on_command, new std::string(line));
    // The end of input ends the process, as nothing else quits the loop.
    std::exit(0);
  }).detach();
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(loop);
}
