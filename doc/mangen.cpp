// SPDX-License-Identifier: MIT
/* Makes the manual pages and the bash completion from the one source the
 * programs already have: their help texts.
 *
 *   vantle-mangen vantle PROGRAM OUT.1          vantle(1): `vantle --help`,
 *                                               then `vantle CMD --help` for
 *                                               each command it lists
 *   vantle-mangen vantle-sim PROGRAM OUT.1      vantle-sim(1): its --help
 *   vantle-mangen scenario SCENARIOS.md OUT.5   vantle-sim.ini(5)
 *   vantle-mangen completion VANTLE SIM OUT     bash completion of both
 *
 * A command added to `vantle --help` (its "Commands:" block, two spaces in)
 * is in the manual page and the completion without more. */
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gio/gio.h>

namespace {

using Lines = std::vector<std::string>;

Lines split(const std::string &text)
{
    Lines lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

/* The standard output of `program args...`; exits on failure. */
std::string run(const std::vector<std::string> &argv)
{
    g_autoptr(GSubprocessLauncher) launcher = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_STDOUT_PIPE);
    g_subprocess_launcher_setenv(launcher, "LC_ALL", "C.UTF-8", TRUE);
    std::vector<const gchar *> args;
    for (const std::string &a : argv)
        args.push_back(a.c_str());
    args.push_back(nullptr);
    g_autoptr(GError) error = nullptr;
    g_autoptr(GSubprocess) process = g_subprocess_launcher_spawnv(launcher, args.data(), &error);
    g_autofree gchar *out = nullptr;
    if (!process || !g_subprocess_communicate_utf8(process, nullptr, nullptr, &out, nullptr, &error) ||
        !g_subprocess_get_successful(process)) {
        fprintf(stderr, "vantle-mangen: %s --help: %s\n", argv[0].c_str(), error ? error->message : "failed");
        exit(1);
    }
    return out ? out : "";
}

/* Text for a roff line: backslashes doubled, a leading dot or quote kept
 * from being read as a request, dashes as dashes. */
std::string roff(const std::string &input)
{
    /* GLib's "[OPTION…]": plain dots read in every locale. */
    std::string text = input;
    for (size_t at; (at = text.find("\u2026")) != std::string::npos;)
        text.replace(at, strlen("\u2026"), "...");
    std::string out;
    for (const char *p = text.c_str(); *p; p = g_utf8_next_char(p)) {
        const gunichar c = g_utf8_get_char(p);
        if (c == '\\') {
            out += "\\e";
        } else if (c == '-') {
            out += "\\-";
        } else if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            /* Beyond ASCII as roff's own escape, read in every locale. */
            char escaped[16];
            g_snprintf(escaped, sizeof escaped, "\\[u%04X]", c);
            out += escaped;
        }
    }
    if (!out.empty() && (out[0] == '.' || out[0] == '\''))
        out = "\\&" + out;
    return out;
}

bool starts(const std::string &s, const char *prefix)
{
    return s.rfind(prefix, 0) == 0;
}

std::string trim(const std::string &s)
{
    const size_t a = s.find_first_not_of(' ');
    return a == std::string::npos ? "" : s.substr(a, s.find_last_not_of(' ') - a + 1);
}

std::string upper(std::string s)
{
    for (char &c : s)
        c = g_ascii_toupper(c);
    return s;
}

/* A block of a help text: a heading ("Exit status:") and its lines, or a
 * paragraph without heading. */
struct Block {
    std::string heading;
    Lines lines;
};

std::vector<Block> blocks(const std::string &text)
{
    std::vector<Block> out;
    Block current;
    auto flush = [&] {
        if (!current.heading.empty() || !current.lines.empty())
            out.push_back(current);
        current = Block();
    };
    for (const std::string &line : split(text)) {
        if (trim(line).empty()) {
            flush();
        } else if (line[0] != ' ' && line.back() == ':' && current.lines.empty() && current.heading.empty()) {
            current.heading = line.substr(0, line.size() - 1);
        } else {
            current.lines.push_back(line);
        }
    }
    flush();
    return out;
}

/* Indented lines as they are (lists, examples, tables of values). */
void verbatim(std::string &page, const Lines &lines)
{
    page += ".RS 2\n.nf\n";
    for (const std::string &line : lines)
        page += roff(line.size() >= 2 && starts(line, "  ") ? line.substr(2) : line) + "\n";
    page += ".fi\n.RE\n";
}

/* Lines at the margin as running text, indented runs among them as they
 * are. */
void paragraph(std::string &page, const Lines &lines)
{
    page += ".PP\n";
    Lines run;
    for (const std::string &line : lines) {
        if (starts(line, "  ")) {
            run.push_back(line);
            continue;
        }
        if (!run.empty())
            verbatim(page, run);
        run.clear();
        page += roff(trim(line)) + "\n";
    }
    if (!run.empty())
        verbatim(page, run);
}

/* GOptionContext's option lines ("  --seconds=N     Stop ...") as .TP
 * entries; other lines verbatim. */
void options(std::string &page, const Lines &lines)
{
    for (const std::string &line : lines) {
        const std::string body = trim(line);
        const size_t gap = body.find("  ");
        if (body[0] != '-' || gap == std::string::npos) {
            page += roff(body) + "\n";
            continue;
        }
        page += ".TP\n.B " + roff(body.substr(0, gap)) + "\n" + roff(trim(body.substr(gap))) + "\n";
    }
}

/* One GOptionContext help (`vantle scan --help`, `vantle-sim --help`):
 * its usage line, summary, options and description. */
void option_help(std::string &page, const std::string &help, const char *optionsHeading)
{
    for (const Block &block : blocks(help)) {
        if (block.heading == "Usage") {
            page += ".PP\n.B " + roff(trim(block.lines.at(0))) + "\n";
        } else if (block.heading == "Help Options" || block.heading == "Exit status") {
            continue;
        } else if (block.heading == "Application Options") {
            page += optionsHeading;
            options(page, block.lines);
        } else if (!block.heading.empty()) {
            page += ".PP\n.B " + roff(block.heading) + "\n";
            verbatim(page, block.lines);
        } else if (starts(block.lines[0], "  ")) {
            verbatim(page, block.lines);
        } else {
            paragraph(page, block.lines);
        }
    }
}

std::string header(const char *name, int section, const char *what)
{
    return std::string(".\\\" Made by vantle-mangen from the program's help texts; do not edit.\n") + ".TH " +
           upper(name) + " " + std::to_string(section) + " \"\" \"vantle " VANTLE_VERSION "\" \"" + what +
           "\"\n";
}

/* The commands of `vantle --help`: the first word of each line two spaces
 * into its "Commands:" block. */
Lines commands_of(const std::string &help)
{
    Lines names;
    for (const Block &block : blocks(help))
        if (block.heading == "Commands")
            for (const std::string &line : block.lines)
                if (starts(line, "  ") && line[2] != ' ')
                    names.push_back(line.substr(2, line.find(' ', 2) - 2));
    return names;
}

std::string vantle_page(const std::string &program)
{
    const std::string help = run({program, "--help"});
    std::string page = header("vantle", 1, "User Commands");
    const auto parts = blocks(help);
    std::string summary;
    for (const Block &b : parts)
        if (b.heading.empty() && !starts(b.lines[0], "Usage") && summary.empty())
            summary = trim(b.lines[0]);
    if (!summary.empty() && summary.back() == '.')
        summary.pop_back();
    page += ".SH NAME\nvantle \\- " + roff(summary) + "\n.SH SYNOPSIS\n.nf\n";
    for (const std::string &line : parts.at(0).lines)
        page += roff(trim(starts(line, "Usage: ") ? line.substr(7) : line)) + "\n";
    page += ".fi\n.SH DESCRIPTION\n";
    for (const Block &b : parts) {
        if (b.heading == "Exit status" || starts(b.lines.at(0), "Usage"))
            continue;
        if (b.heading.empty()) {
            paragraph(page, b.lines);
        } else {
            page += ".PP\n.B " + roff(b.heading) + "\n";
            verbatim(page, b.lines);
        }
    }
    page += ".SH COMMANDS\n";
    for (const std::string &command : commands_of(help)) {
        page += ".SS " + command + "\n";
        option_help(page, run({program, command, "--help"}), ".PP\nOptions:\n");
    }
    for (const Block &b : parts)
        if (b.heading == "Exit status") {
            page += ".SH EXIT STATUS\nEvery command:\n";
            verbatim(page, b.lines);
        }
    page += ".SH SEE ALSO\n.BR vantle\\-sim (1),\n.BR vantle\\-sim.ini (5)\n";
    return page;
}

std::string sim_page(const std::string &program)
{
    const std::string help = run({program, "--help"});
    std::string page = header("vantle-sim", 1, "User Commands");
    page += ".SH NAME\nvantle\\-sim \\- simulated BlueZ on D\\-Bus\n.SH DESCRIPTION\n";
    option_help(page, help, ".SH OPTIONS\n");
    page += ".SH SEE ALSO\n.BR vantle (1),\n.BR vantle\\-sim.ini (5)\n";
    return page;
}

/* Inline markdown: `code` and **strong** in bold. */
std::string inline_md(const std::string &text)
{
    std::string out, run;
    bool bold = false;
    for (size_t i = 0; i < text.size(); i++) {
        const bool marker = text[i] == '`' || text.compare(i, 2, "**") == 0;
        if (!marker) {
            run += text[i];
            continue;
        }
        out += roff(run) + (bold ? "\\fR" : "\\fB");
        run.clear();
        bold = !bold;
        if (text[i] == '*')
            i++;
    }
    out += roff(run);
    if (bold)
        out += "\\fR";
    return out;
}

Lines cells(const std::string &row)
{
    Lines out;
    std::string cell;
    bool code = false;
    for (size_t i = 1; i < row.size(); i++) {
        if (row[i] == '`')
            code = !code;
        if (row[i] == '|' && !code) {
            out.push_back(trim(cell));
            cell.clear();
        } else {
            cell += row[i];
        }
    }
    return out;
}

std::string scenario_page(const std::string &markdownPath)
{
    g_autofree gchar *text = nullptr;
    if (!g_file_get_contents(markdownPath.c_str(), &text, nullptr, nullptr)) {
        fprintf(stderr, "vantle-mangen: cannot read %s\n", markdownPath.c_str());
        exit(1);
    }
    std::string page = header("vantle-sim.ini", 5, "File Formats");
    page += ".SH NAME\nvantle\\-sim.ini \\- scenario files and control interface of vantle\\-sim\n";
    Lines header_row;
    bool fence = false, indented = false;
    for (const std::string &line : split(text)) {
        if (starts(line, "```")) {
            page += fence ? ".fi\n.RE\n" : ".RS 2\n.nf\n";
            fence = !fence;
            continue;
        }
        if (fence) {
            page += roff(line) + "\n";
            continue;
        }
        const bool code = starts(line, "    ");
        if (code != indented) {
            page += code ? ".RS 2\n.nf\n" : ".fi\n.RE\n";
            indented = code;
        }
        if (code) {
            page += roff(line.substr(4)) + "\n";
        } else if (starts(line, "# ")) {
            page += ".SH DESCRIPTION\n";
        } else if (starts(line, "## ")) {
            page += ".SH " + upper(roff(line.substr(3))) + "\n";
        } else if (starts(line, "### ")) {
            page += ".SS " + inline_md(line.substr(4)) + "\n";
        } else if (starts(line, "|")) {
            const Lines row = cells(line);
            if (line.find("---") != std::string::npos) {
                continue;
            } else if (header_row.empty()) {
                header_row = row;
            } else {
                page += ".TP\n" + inline_md(row.at(0)) + "\n";
                for (size_t i = 1; i < row.size(); i++)
                    if (!row[i].empty())
                        page += (row.size() > 2 ? inline_md(header_row.at(i)) + ": " : "") +
                                inline_md(row[i]) + "\n.br\n";
            }
            continue;
        } else if (starts(line, "* ") || starts(line, "- ")) {
            page += ".IP \\(bu 2\n" + inline_md(line.substr(2)) + "\n";
        } else if (trim(line).empty()) {
            page += ".PP\n";
        } else {
            page += inline_md(starts(line, "  ") ? trim(line) : line) + "\n";
        }
        header_row = starts(line, "|") ? header_row : Lines();
    }
    if (indented)
        page += ".fi\n.RE\n";
    page += ".SH SEE ALSO\n.BR vantle\\-sim (1),\n.BR vantle (1)\n";
    return page;
}

/* The long options of a GOptionContext help, with "=ARG" when they take one. */
Lines long_options(const std::string &help)
{
    Lines out;
    for (const std::string &line : split(help)) {
        const std::string body = trim(line);
        if (!starts(body, "-"))
            continue;
        const std::string first = body.substr(0, body.find("  "));
        const size_t at = first.find("--");
        if (at != std::string::npos)
            out.push_back(first.substr(at));
    }
    return out;
}

std::string words(const Lines &options, bool withArgument)
{
    std::string out;
    for (const std::string &o : options)
        if ((o.find('=') != std::string::npos) == withArgument)
            out += (out.empty() ? "" : " ") + o.substr(0, o.find('='));
    return out;
}

/* The commands of `vantle --help` whose first parameter is an ADDRESS. */
std::string address_commands(const std::string &help)
{
    std::string out;
    for (const Block &block : blocks(help))
        if (block.heading == "Commands")
            for (const std::string &line : block.lines)
                if (starts(line, "  ") && line[2] != ' ') {
                    const size_t gap = line.find(' ', 2);
                    if (gap != std::string::npos && line.compare(gap + 1, 7, "ADDRESS") == 0)
                        out += (out.empty() ? "" : " ") + line.substr(2, gap - 2);
                }
    return out;
}

std::string completion(const std::string &vantle, const std::string &sim)
{
    const std::string help = run({vantle, "--help"});
    std::string script = "# bash completion of vantle and vantle-sim, made by vantle-mangen from\n"
                         "# their help texts; do not edit.\n\n"
                         "_vantle() {\n"
                         "    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}\n"
                         "    local commands='";
    const Lines names = commands_of(help);
    for (size_t i = 0; i < names.size(); i++)
        script += (i ? " " : "") + names[i];
    script += "'\n"
              "    if [ \"$COMP_CWORD\" -eq 1 ]; then\n"
              "        COMPREPLY=($(compgen -W \"$commands --help --version\" -- \"$cur\"))\n"
              "        return\n"
              "    fi\n"
              "    local flags= valued=\n"
              "    case ${COMP_WORDS[1]} in\n";
    for (const std::string &name : names) {
        const Lines options = long_options(run({vantle, name, "--help"}));
        script += "        " + name + ") flags='" + words(options, false) + "' valued='" +
                  words(options, true) + "' ;;\n";
    }
    script +=
        "        *) return ;;\n"
        "    esac\n"
        "    case \" $valued \" in\n"
        "        *\" $prev \"*)\n"
        "            [ \"$prev\" = --log ] && COMPREPLY=($(compgen -f -- \"$cur\"))\n"
        "            return ;;\n"
        "    esac\n"
        "    # The first word that is no option of a command taking an ADDRESS:\n"
        "    # the addresses of the devices BlueZ knows.\n"
        "    local i words=0\n"
        "    for ((i = 2; i < COMP_CWORD; i++)); do\n"
        "        case ${COMP_WORDS[i]} in\n"
        "            -*) case \" $valued \" in *\" ${COMP_WORDS[i]} \"*) ((i++)) ;; esac ;;\n"
        "            *) ((words++)) ;;\n"
        "        esac\n"
        "    done\n"
        "    case \" " +
        address_commands(help) +
        " \" in\n"
        "        *\" ${COMP_WORDS[1]} \"*)\n"
        "            if [ \"$words\" -eq 0 ] && [[ $cur != -* ]]; then\n"
        "                COMPREPLY=($(compgen -W \"$(\"${COMP_WORDS[0]}\" list --addresses 2>/dev/null)\" \\\n"
        "                    -- \"$cur\"))\n"
        "                # Addresses hold colons, which bash counts as word breaks.\n"
        "                declare -F __ltrim_colon_completions >/dev/null && __ltrim_colon_completions \"$cur\"\n"
        "                return\n"
        "            fi ;;\n"
        "    esac\n"
        "    COMPREPLY=($(compgen -W \"$flags $valued\" -- \"$cur\"))\n"
        "}\n"
        "complete -F _vantle vantle\n\n";
    const Lines simOptions = long_options(run({sim, "--help"}));
    script +=
        "_vantle_sim() {\n"
        "    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}\n"
        "    case $prev in\n"
        "        --scenario|-s) COMPREPLY=($(compgen -f -X '!*.ini' -- \"$cur\") $(compgen -d -- \"$cur\")); return ;;\n"
        "        --address|-a) return ;;\n"
        "    esac\n"
        "    COMPREPLY=($(compgen -W '" +
        words(simOptions, false) + " " + words(simOptions, true) +
        "' -- \"$cur\"))\n"
        "}\n"
        "complete -F _vantle_sim vantle-sim\n";
    return script;
}

bool write(const std::string &path, const std::string &text)
{
    g_autoptr(GError) error = nullptr;
    if (g_file_set_contents(path.c_str(), text.c_str(), -1, &error))
        return true;
    fprintf(stderr, "vantle-mangen: %s\n", error->message);
    return false;
}

} // namespace

int main(int argc, char **argv)
{
    const std::string what = argc > 1 ? argv[1] : "";
    if (what == "vantle" && argc == 4)
        return write(argv[3], vantle_page(argv[2])) ? 0 : 1;
    if (what == "vantle-sim" && argc == 4)
        return write(argv[3], sim_page(argv[2])) ? 0 : 1;
    if (what == "scenario" && argc == 4)
        return write(argv[3], scenario_page(argv[2])) ? 0 : 1;
    if (what == "completion" && argc == 5)
        return write(argv[4], completion(argv[2], argv[3])) ? 0 : 1;
    fprintf(stderr, "usage: vantle-mangen vantle|vantle-sim PROGRAM OUT | scenario MD OUT | "
                    "completion VANTLE SIM OUT\n");
    return 2;
}
