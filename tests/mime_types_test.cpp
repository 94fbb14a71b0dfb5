// The desktop entry offers the player for the media types in its MimeType
// key. Each must be one that GStreamer plays here. The two name their types
// differently, so file name extensions join them: an extension that the
// shared MIME database gives the type (or the type it is a kind of, such as
// audio/ogg for Opus in Ogg) is claimed by one of GStreamer's typefinders,
// and a demuxer, parser or decoder takes what that typefinder finds, as
// decodebin would plug it.

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gst/gst.h>
#include <gtest/gtest.h>

namespace {

std::vector<std::string> ListedTypes(const char* entry) {
  std::vector<std::string> types;
  GKeyFile* file = g_key_file_new();
  GError* error = nullptr;
  if (!g_key_file_load_from_file(file, entry, G_KEY_FILE_NONE, &error)) {
    ADD_FAILURE() << entry << ": " << error->message;
    g_error_free(error);
  } else if (gchar** list = g_key_file_get_string_list(file, "Desktop Entry", "MimeType", nullptr, nullptr)) {
    for (gchar** type = list; *type; ++type) types.emplace_back(*type);
    g_strfreev(list);
  }
  g_key_file_free(file);
  return types;
}

// The shared MIME database's globs2, aliases and subclasses, from the first
// system data folder that has them.
struct MimeDatabase {
  std::map<std::string, std::string> canonical;             // alias -> type
  std::multimap<std::string, std::string> parents;          // type -> the types it is a kind of
  std::map<std::string, std::set<std::string>> extensions;  // type -> "ogg", ...
};

MimeDatabase ReadMimeDatabase() {
  MimeDatabase database;
  for (const gchar* const* dir = g_get_system_data_dirs(); *dir; ++dir) {
    std::string folder = std::string(*dir) + "/mime/";
    std::ifstream globs(folder + "globs2");
    if (!globs) continue;
    // weight:type:pattern[:flags]
    for (std::string line; std::getline(globs, line);) {
      if (line.empty() || line[0] == '#') continue;
      std::vector<std::string> fields;
      std::istringstream split(line);
      for (std::string field; std::getline(split, field, ':');) fields.push_back(field);
      if (fields.size() < 3 || fields[2].rfind("*.", 0) != 0) continue;
      std::string extension = fields[2].substr(2);
      if (extension.find_first_of("*?[") != std::string::npos) continue;
      gchar* lower = g_ascii_strdown(extension.c_str(), -1);
      database.extensions[fields[1]].insert(lower);
      g_free(lower);
    }
    std::ifstream aliases(folder + "aliases");
    for (std::string alias, type; aliases >> alias >> type;) database.canonical[alias] = type;
    std::ifstream subclasses(folder + "subclasses");
    for (std::string type, parent; subclasses >> type >> parent;) database.parents.emplace(type, parent);
    break;
  }
  return database;
}

// The elements that would take what a typefinder finds in a file with this
// extension.
std::set<std::string> ElementsFor(const std::string& extension, GList* takers) {
  std::set<std::string> found;
  GList* finders = gst_type_find_factory_get_list();
  for (GList* item = finders; item; item = item->next) {
    GstTypeFindFactory* finder = GST_TYPE_FIND_FACTORY(item->data);
    const gchar* const* claimed = gst_type_find_factory_get_extensions(finder);
    GstCaps* caps = gst_type_find_factory_get_caps(finder);
    if (!claimed || !caps || !g_strv_contains(claimed, extension.c_str())) continue;
    GList* taking = gst_element_factory_list_filter(takers, caps, GST_PAD_SINK, FALSE);
    for (GList* taker = taking; taker; taker = taker->next) {
      // a tag demuxer only strips the tags; what is behind them needs an element of its own
      const gchar* klass =
          gst_element_factory_get_metadata(GST_ELEMENT_FACTORY(taker->data), GST_ELEMENT_METADATA_KLASS);
      if (!strstr(klass, "Metadata")) found.insert(GST_OBJECT_NAME(taker->data));
    }
    gst_plugin_feature_list_free(taking);
  }
  gst_plugin_feature_list_free(finders);
  return found;
}

TEST(DesktopEntry, OffersOnlyTypesGStreamerPlaysHere) {
  gst_init(nullptr, nullptr);
  std::vector<std::string> listed = ListedTypes(TOLVENIK_DESKTOP_ENTRY);
  ASSERT_FALSE(listed.empty()) << "no MimeType in " << TOLVENIK_DESKTOP_ENTRY;
  MimeDatabase database = ReadMimeDatabase();
  ASSERT_FALSE(database.extensions.empty()) << "no shared MIME database (shared-mime-info)";

  // decodebin plugs these, from marginal rank up
  GList* takers = gst_element_factory_list_get_elements(
      GST_ELEMENT_FACTORY_TYPE_DEMUXER | GST_ELEMENT_FACTORY_TYPE_PARSER | GST_ELEMENT_FACTORY_TYPE_DECODER,
      GST_RANK_MARGINAL);
  std::set<std::string> seen;
  for (const std::string& type : listed) {
    auto alias = database.canonical.find(type);
    const std::string canonical = alias == database.canonical.end() ? type : alias->second;
    EXPECT_TRUE(seen.insert(canonical).second) << type << " is listed twice";
    std::set<std::string> extensions = database.extensions[canonical];
    auto parents = database.parents.equal_range(canonical);
    for (auto parent = parents.first; parent != parents.second; ++parent) {
      const std::set<std::string>& more = database.extensions[parent->second];
      extensions.insert(more.begin(), more.end());
    }
    if (extensions.empty()) {
      ADD_FAILURE() << type << ": the shared MIME database gives it no file name extension";
      continue;
    }
    std::set<std::string> elements;
    for (const std::string& extension : extensions) {
      std::set<std::string> more = ElementsFor(extension, takers);
      elements.insert(more.begin(), more.end());
    }
    EXPECT_FALSE(elements.empty()) << type << ": no typefinder and element here take its files";
    std::printf("%s:", type.c_str());
    for (const std::string& element : elements) std::printf(" %s", element.c_str());
    std::printf("\n");
  }
  gst_plugin_feature_list_free(takers);
}

}  // namespace
