// The player's options: the table of the 74 options, the command line and the configuration file that
// set them, the user arguments that scripts read, the user constants of SETCONSTANTS, the decision on
// quiet mode, and the start-up record that carries what they set to the rest of the program.
#pragma once
#include "engine/state.h"
#include "runtime/applet.h" // qmStartupInfo, qmUserArgument

struct qmAppletInfo;

// Frees the user arguments (the list is then empty).
void free_user_arguments(qmStartupInfo *startup);

// --- the option table ---

// The option indices, in table order; 0 is the applet name, the first free word.
enum : int {
    OPT_APPLET = 0,
    OPT_WINDOW,
    OPT_BORDERLESS,
    OPT_SIZEABLE,
    OPT_FIXED,
    OPT_NOHIDE,
    OPT_DISABLEBLANKER,
    OPT_ALLDISPLAYS,
    OPT_OVERRIDEPLACEMENT,
    OPT_MAXIMIZED,
    OPT_WINWIDTH,
    OPT_WINHEIGHT,
    OPT_NATIVEUNITS,
    OPT_NOLIVERESIZE,
    OPT_ALWAYSONTOP,
    OPT_FULLSCREEN,
    OPT_FULLSCREENSCALE,
    OPT_AUTOFULLSCREEN,
    OPT_LAYERFULLSCREEN,
    OPT_FAKEFULLSCREEN,
    OPT_MODEREQUESTER,
    OPT_ASKDISPLAYMODE,
    OPT_SCRWIDTH,
    OPT_SCRHEIGHT,
    OPT_SCRDEPTH,
    OPT_MONITOR,
    OPT_HIDEPOINTER,
    OPT_NOMODESWITCH,
    OPT_SCALESWITCH,
    OPT_NOSCALESWITCH,
    OPT_BACKFILL,
    OPT_STARTCOLOR,
    OPT_ENDCOLOR,
    OPT_BRUSHFILE,
    OPT_BRUSH,
    OPT_SCALEPICTURE,
    OPT_PICXPOS,
    OPT_PICYPOS,
    OPT_PICTRANS,
    OPT_HIDETITLEBAR,
    OPT_AUTOSCALE,
    OPT_LAYERSCALE,
    OPT_SYSTEMSCALE,
    OPT_SCALEFACTOR,
    OPT_SCALEWIDTH,
    OPT_SCALEHEIGHT,
    OPT_SMOOTHSCALE,
    OPT_NOSMOOTHSCALE,
    OPT_KEEPPROPORTIONS,
    OPT_NOKEEPPROPORTIONS,
    OPT_FITSCALE,
    OPT_NOSCALEENGINE,
    OPT_NOSOUND,
    OPT_FORCESOUND,
    OPT_NUMCHANNELS,
    OPT_REQUIREPLUGINS,
    OPT_REQUIRETAGS,
    OPT_SKIPPLUGINS,
    OPT_GLOBALPLUGINS,
    OPT_DEBUGDEVICE,
    OPT_DEBUGOUTPUT,
    OPT_FORCEFLUSH,
    OPT_NODEBUG,
    OPT_PRINTERROR,
    OPT_FORMATERROR,
    OPT_HELP,
    OPT_QUIET,
    OPT_ENCODING,
    OPT_TEMPDIR,
    OPT_NOCHDIR,
    OPT_SETCONSTANTS,
    OPT_SOFTWARERENDERER,
    OPT_VSYNC,
    OPT_USEQUARTZ,
    OPT_SOFTTIMER,
    OPT_SLOTS // 75: the applet name and the 74 options
};

struct qmOption {
    const char *name; // upper case
    int index;
    int takes_argument;
};
// The 74 options in table order, ended by an entry with a null name.
extern const qmOption option_table[];
// The entry of the name, compared case-insensitively; null when the table has none.
const qmOption *find_option(const char *name);

// What the command line and the configuration file set. Texts point into the argument string or the
// configuration text, which live as long as this record does.
struct qmOptionValues {
    int given[OPT_SLOTS];        // the option was met
    int on[OPT_SLOTS];           // a switch's value: 1, or 0 from the configuration file
    const char *text[OPT_SLOTS]; // an argument; the applet name in slot 0
};

// --- the steps of option parsing, each usable on its own ---

// Argument string of the command line: the arguments after the program name, separated by one blank,
// each that does not begin with "-" in double quotes. 0, or 1060 when they do not fit.
int build_argument_string(int argc, char **argv, char *buffer, int size);
// The buffer size that holds the argument string of the command line whole.
int argument_string_size(int argc, char **argv);
// Parses the argument string in place into the values and appends user arguments to the start-up
// record. 0, 1060 (wrong arguments) or 1000.
int parse_argument_string(char *text, qmOptionValues *values, qmStartupInfo *startup);
// Parses configuration text (UTF-8, without byte order mark) in place; its entries replace the command
// line's values, unknown keys become user arguments. 0, 1363 or 1000.
int parse_config_text(char *text, qmOptionValues *values, qmStartupInfo *startup);
// Converts configuration file bytes to UTF-8 text: a byte order mark is dropped, text that is not
// UTF-8 is read as ISO 8859-1. 0 with the text in *out, or 1303.
int config_text_from_bytes(const char *data, int length, char **out); // *out from malloc
// The configuration file of the applet (the applet path with ".ini" for its extension) or, when
// linked, of the program (the program's name with ".ini" appended, beside the program).
void config_file_path(const qmStartupInfo *startup, int linked, char *buffer, int size);

// Turns the values into the start-up and applet records and the program-wide switches, in the fixed
// order (the switches of the error report first); the first error is returned (1584, 1569, 1557,
// 1243, 1018, 1024, 1000).
int apply_option_values(const qmOptionValues *values, qmStartupInfo *startup, qmAppletInfo *applet);
// PRINTERROR, FORMATERROR and DEBUGDEVICE alone: how the error that ends start-up is reported. The
// parser applies them also when the command line or configuration file has an error.
void apply_report_switches(const qmOptionValues *values);
// The display options of the applet record before any option is applied.
void preset_display_options(qmAppletInfo *applet);

// Quiet mode: linked programs are quiet; else QUIET decides when given; else the applet file itself.
int decide_quiet(const qmOptionValues *values, const char *applet_path, int linked);
// 1 when the first bytes of an applet or script file ask for quiet mode (see decide_quiet).
int applet_bytes_quiet(const unsigned char *data, int length);
int script_text_quiet(const char *text, int length);

// Numbers of options and user constants: "0x" or "$" and hexadecimal digits, "%" and binary digits,
// or a decimal number with optional fraction; a leading "-" negates, as does one right after "$".
// *consumed is the length read; *error 0, 1018 or 1024.
double parse_number(const char *text, int *consumed, int *error);

// Defines the user constants of a SETCONSTANTS text "name=value|...": a value is a number or a text in
// square brackets ("]]" for "]" and "[[" for "[" inside); a name alone is the number 1. 0, 1060 or
// 1077 (the name as error text).
int apply_user_constants(qmVmState *L, const char *text);

// --- program-wide switches ---

struct qmOptionSwitches {
    int nochdir;
    int print_error;
    int format_error;
    int debug_device_given;
    int placement_override;
    int iso8859_request;    // ENCODING iso8859_1
    int started_from_shell; // 1
    // kept texts and lists (qmos_alloc); a list is its items, each ended by a zero byte, and one more
    char *skip_plugins;
    char *require_plugins;
    char *require_tags;
    char *set_constants;
    // the plug-in information files the command line asks for (qmos_alloc), or null
    char *plugin_info;
    char *plugin_info_help;
};
extern qmOptionSwitches option_switches;
// Frees the kept texts and lists and restores the switches' start values.
void free_option_switches();

// The options that ask for the plug-in information file, without and with the help strings of the
// commands: "-PLUGININFO <file>", "-PLUGININFOHELP <file>". They are no options of the table: only the
// user's own command line may ask for a file to be written, so they are taken out of its user
// arguments (scripts never see them) before the configuration file is read, whose keys of these names
// stay user arguments like any other unknown key.
constexpr char PLUGIN_INFO_OPTION[] = "PLUGININFO";
constexpr char PLUGIN_INFO_HELP_OPTION[] = "PLUGININFOHELP";
// Takes those two out of the user arguments read so far into the switches. 0 or 1000.
int take_plugin_info_requests(qmStartupInfo *startup);

// The file requester that names the applet when none is given, as start-up step 9 asks for it: 0 with
// the chosen path, 1003 when cancelled, SELECT_APPLET_NO_REQUESTER when no user can answer one here,
// or another error. Without a requester (the slot empty, or that answer) start-up says on the
// standard error stream that no applet was named and fails with 1060.
extern int (*select_applet_hook)(const char *title, char *path, int size);
constexpr int SELECT_APPLET_NO_REQUESTER = -1;
// The hook start-up installs: the platform's file requester with the filters "Quillmere applets" (qma)
// and "All files" (*), when a window system lets a user answer it.
int select_applet_in_requester(const char *title, char *path, int size);

// The linked-executable marker of the running program (marker_reader.cpp): sets the start-up state's
// linked flag and appended-data offset when the program carries an applet. 0 or 1000.
int read_link_marker();

// Option parsing of start-up, after the platform is up: program path and start directory, the
// player catalog, the preset display options, the marker, the command line, the applet's name, the
// configuration file, the effects of the options, quiet mode (runtime attribute 1) and the banner.
// The argument string and configuration text are freed on every path. 0 or an error code.
int parse_options(qmVmState *L, qmStartupInfo *startup, qmAppletInfo *applet, int argc, char **argv);
