// Writes the bash completion file of kelm to standard output, generated from
// the option table and the help listing so that the two cannot drift: every
// long option (and the "no-" form of every boolean), "=" after those that
// take a value, and file or directory names where the help listing shows a
// FILE or DIR argument.
//   kelm-completion > kelm.bash
#include <cctype>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "main.h"

namespace {

enum class completes { nothing, files, directories };

// What the help listing's argument name says the value is.
completes kind_of_metavariable(std::string_view meta)
{
  if (meta == "FILE" || meta == "FILENAME")
    return completes::files;
  if (meta == "DIR" || meta == "DIRECTORY" || meta == "PREFIX")
    return completes::directories;
  return completes::nothing;
}

// "--name=META" entries of the help listing: name -> what its value is.
std::map<std::string, completes> value_kinds()
{
  std::map<std::string, completes> kinds;
  for (std::string_view line : help_listing_lines()) {
    for (std::size_t at = line.find("--"); at != std::string_view::npos; at = line.find("--", at + 2)) {
      std::size_t end = at + 2;
      while (end < line.size() && (std::isalnum(static_cast<unsigned char>(line[end])) || line[end] == '-'))
        ++end;
      if (end >= line.size() || line[end] != '=')
        continue;
      std::size_t meta_end = end + 1;
      while (meta_end < line.size() && std::isupper(static_cast<unsigned char>(line[meta_end])))
        ++meta_end;
      kinds[std::string(line.substr(at + 2, end - at - 2))] =
          kind_of_metavariable(line.substr(end + 1, meta_end - end - 1));
    }
  }
  return kinds;
}

struct completion_words {
  std::set<std::string> long_words;             // "--name" or "--name="
  std::set<std::string> file_options;           // "--name" and "-x" taking a file
  std::set<std::string> directory_options;
};

completion_words collect_words()
{
  completion_words words;
  const std::map<std::string, completes> kinds = value_kinds();
  for (const cmdline_option &row : option_table()) {
    std::string name = std::string("--") + row.long_name;
    bool takes_value = row.argtype == opt_arg_required;
    words.long_words.insert(takes_value ? name + "=" : name);
    if (row.kind == opt_kind_boolean || row.kind == opt_kind_clobber || row.kind == opt_kind_parent)
      words.long_words.insert(std::string("--no-") + row.long_name);
    auto kind = kinds.find(row.long_name);
    if (!takes_value || kind == kinds.end() || kind->second == completes::nothing)
      continue;
    auto &set = kind->second == completes::files ? words.file_options : words.directory_options;
    set.insert(name);
    if (row.short_name)
      set.insert(std::string("-") + row.short_name);
  }
  return words;
}

std::string joined(const std::set<std::string> &words, std::string_view separator)
{
  std::string out;
  for (const std::string &word : words) {
    if (!out.empty())
      out += separator;
    out += word;
  }
  return out;
}

} // namespace

int main()
{
  const completion_words words = collect_words();
  const std::string files = joined(words.file_options, "|");
  const std::string directories = joined(words.directory_options, "|");
  std::printf(
      "# bash completion for kelm; generated from its option table, do not edit.\n"
      "_kelm_options='%s'\n"
      "\n"
      "# Completes the value of an option: file or directory names where the\n"
      "# option takes one, nothing otherwise.\n"
      "_kelm_value()\n"
      "{\n"
      "  case $1 in\n"
      "    %s) COMPREPLY=($(compgen -f -- \"$2\")) ;;\n"
      "    %s) COMPREPLY=($(compgen -d -- \"$2\")) ;;\n"
      "    *) COMPREPLY=() ;;\n"
      "  esac\n"
      "}\n"
      "\n"
      "_kelm()\n"
      "{\n"
      "  # bash splits \"--name=value\" at \"=\": read the word from the line itself.\n"
      "  local line=${COMP_LINE:0:COMP_POINT}\n"
      "  local cur=${line##*[[:space:]]}\n"
      "  local prev=${COMP_WORDS[COMP_CWORD-1]}\n"
      "  [[ $cur == \"${COMP_WORDS[COMP_CWORD]}\" ]] || prev=\n"
      "  case $cur in\n"
      "    --*=*) _kelm_value \"${cur%%%%=*}\" \"${cur#*=}\" ;;\n"
      "    -*)\n"
      "      COMPREPLY=($(compgen -W \"$_kelm_options\" -- \"$cur\"))\n"
      "      [[ ${#COMPREPLY[@]} -eq 1 && ${COMPREPLY[0]} == *= ]] && compopt -o nospace 2>/dev/null\n"
      "      ;;\n"
      "    *)\n"
      "      if [[ $prev == -* ]]; then\n"
      "        _kelm_value \"$prev\" \"$cur\"\n"
      "      else\n"
      "        COMPREPLY=()\n"
      "      fi\n"
      "      ;;\n"
      "  esac\n"
      "  return 0\n"
      "}\n"
      "complete -F _kelm kelm\n",
      joined(words.long_words, " ").c_str(), files.empty() ? "-" : files.c_str(),
      directories.empty() ? "-" : directories.c_str());
  return std::ferror(stdout) || std::fflush(stdout) != 0 ? 1 : 0;
}
