// The transitionfx commands: thin front ends that fill an effect request from their arguments or
// option table and hand it to run_transition, again while the run asks for it; GetRandomFX; the
// command table, the effect constants and the opener.
#include "fx/transitionfx.h"

#include "display/display.h"
#include "display/display_size.h"
#include "engine/api.h"
#include "engine/aux.h"
#include "engine/errcodes.h"
#include "fx/transition.h"
#include "layers/layers.h"
#include "objects/bgpic.h"
#include "runtime/command.h"

namespace {

// Turns script arguments into a qmEffect request and runs it until it is finished or fails. The
// effect commands start from new_request's defaults, overwrite them from an option table or from
// positional arguments, and end in run. Object commands share display_object; pictures and layers
// share display_layer, which clearscreen also uses with a temporary picture that it creates before
// and frees after. A table counts as options only when it is the last argument, hence the test on
// the stack height here. The opener publishes the command and constant tables.
bool table_at(qmVmState *L, int index) {
    return vm_get_top(L) == index && vm_type(L, index) == QM_TTABLE;
}

// The fallback serves only arguments beyond the end of the list: with four arguments, index 4 is
// checked as an integer and index 5 yields the fallback.
int int_arg(qmVmState *L, int index, int fallback) {
    return vm_get_top(L) >= index ? arg_check_integer(L, index) : fallback;
}

// Fields not named here start at zero, so reverse, layers and async are off. The -1 in parameter
// is what scripts know as RANDOMPARAMETER, and an undolevel of 1 picks the topmost match in
// cmd_undo_fx.
qmEffect new_request(qmVmState *L, int kind) {
    qmEffect r = {};
    r.state = L;
    r.kind = kind;
    r.type = FX_RANDOM;
    r.speed = -1;
    r.parameter = -1;
    r.undolevel = 1;
    return r;
}

// The option table of the effect commands; every key an integer (1189 with the key otherwise).
void parse_fx_options(qmVmState *L, int index, qmEffect *r) {
    opt_get_int(L, index, "type", &r->type, nullptr);
    opt_get_int(L, index, "speed", &r->speed, nullptr);
    opt_get_int(L, index, "parameter", &r->parameter, nullptr);
    opt_get_int(L, index, "undolevel", &r->undolevel, nullptr);
    // dx and dy land in the same fields that callers fill from positional coordinates, so the
    // table must be read after those to take precedence.
    opt_get_int(L, index, "dx", &r->x, nullptr);
    opt_get_int(L, index, "dy", &r->y, nullptr);
    opt_get_int(L, index, "layers", &r->layers, nullptr);
    opt_get_int(L, index, "forcerealtimelayers", &r->forcerealtime, nullptr);
    opt_get_int(L, index, "async", &r->async, nullptr);
    opt_get_int(L, index, "noborderfade", &r->noborderfade, nullptr);
    // The second element records that the key was there, so that a borderfx of 0 can be told from
    // none at all.
    if (opt_get_int(L, index, "borderfx", &r->borderfx[0], nullptr)) r->borderfx[1] = 1;
}

// Overwrites all three fields, with the same fallbacks as new_request. With first = 4 it reads
// arguments 4, 5 and 6; commands with more arguments go on at first + 3.
void positional(qmVmState *L, int first, qmEffect *r) {
    r->type = int_arg(L, first, FX_RANDOM);
    r->speed = int_arg(L, first + 1, -1);
    r->parameter = int_arg(L, first + 2, -1);
}

// Runs the request until it does not ask to be run again.
int run(qmEffect *r) {
    for (;;) {
        // run_transition gets the same request on each pass and may set this flag. It must be
        // cleared first, or one wish to run again would repeat forever.
        r->rerun = 0;
        const int rc = run_transition(r);
        if (rc || !r->rerun) return rc;
    }
}

int display_object(qmVmState *L, int kind) {
    check_args(L, 3, 6, 0, 0);
    qmEffect r = new_request(L, kind);
    r.id = arg_check_id(L, 1);
    r.x = arg_check_integer(L, 2);
    r.y = arg_check_integer(L, 3);
    if (table_at(L, 4))
        parse_fx_options(L, 4, &r);
    else
        positional(L, 4, &r);
    return run(&r);
}

int cmd_display_brush_fx(qmVmState *L) {
    return display_object(L, FXK_BRUSH);
}

int cmd_display_text_object_fx(qmVmState *L) {
    return display_object(L, FXK_TEXTOBJECT);
}

int cmd_display_bgpic_part_fx(qmVmState *L) {
    check_args(L, 5, 11, 0, 0);
    qmEffect r = new_request(L, FXK_BGPICPART);
    r.id = arg_check_id(L, 1);
    r.partx = arg_check_integer(L, 2);
    r.party = arg_check_integer(L, 3);
    r.width = arg_check_integer(L, 4);
    r.height = arg_check_integer(L, 5);
    // The part appears at its own place unless told otherwise: one taken from 40, 20 gets the
    // target 40, 20. This has to precede the option table, which writes to the same fields.
    r.x = r.partx, r.y = r.party;
    if (table_at(L, 6)) {
        parse_fx_options(L, 6, &r);
    } else {
        positional(L, 6, &r);
        r.x = int_arg(L, 9, r.partx);
        r.y = int_arg(L, 10, r.party);
        r.layers = int_arg(L, 11, 0);
    }
    // Tested after both branches, because layers can come from the table or from argument 11.
    if (r.layers && !(current_display && current_display->layers_on)) return ERR_WRONGUSAGE;
    return run(&r);
}

int cmd_undo_fx(qmVmState *L) {
    check_args(L, 2, 6, 0, 0);
    displayarrayinfo *d = current_display;
    if (!d || !d->layers_on) return ERR_NOLAYERS;
    // Undoing is a reversed layer removal, with the layer found by object type and id instead of
    // by position.
    qmEffect r = new_request(L, FXK_REMOVELAYER);
    r.reverse = 1;
    r.undotype = arg_check_integer(L, 1);
    r.id = arg_check_id(L, 2);
    if (table_at(L, 3)) {
        parse_fx_options(L, 3, &r);
    } else {
        positional(L, 3, &r);
        r.undolevel = int_arg(L, 6, 1);
    }
    // the undolevel-th layer from the top that shows the object
    qmBGPic *pic = d->bgpic;
    // position counts down in step with the walk, so it is the 1-based number of l from the
    // bottom. With five layers, matches at 4 and 2 and an undolevel of 2, the walk counts the
    // match at 4 and stops at 2.
    int position = pic ? layer_count(pic) : 0, found = 0;
    for (qmLayer *l = pic ? layer_last(pic) : nullptr; l; l = layer_preceding(l), --position) {
        if (l->content_type != r.undotype || l->creation_id.id != r.id.id ||
            l->creation_id.handle != r.id.handle)
            continue;
        // found is at least 1 here, so an undolevel of 0 or less ends in ERR_FINDARRAY, as does
        // one above the number of matches.
        if (++found == r.undolevel) {
            // Until now id named the object to look for; from here on it carries the layer
            // position. It cannot be replaced earlier, because the comparison above reads it for
            // each layer.
            r.id = {position, nullptr};
            return run(&r);
        }
    }
    return ERR_FINDARRAY;
}

// The front end of bgpics and layers; ClearScreen hands its prepared picture.
int display_layer(qmVmState *L, int kind, int reverse, const qmidinfo *prepared) {
    qmEffect r = new_request(L, kind);
    r.reverse = reverse;
    // clearscreen has the effect type at 1 and the colour at 2, so its options begin at 3; the
    // others have them right after the id or layer.
    const int table = prepared ? 3 : 2;
    if (prepared) {
        r.id = *prepared;
    } else if (kind == FXK_BGPIC) {
        r.id = arg_check_id(L, 1);
    } else {
        int position = 0;
        displayarrayinfo *d = current_display;
        if (int err = get_layer_arg(L, 1, d ? d->bgpic : nullptr, &position)) return err;
        r.id = {position, nullptr};
    }
    // Marks a position that was not given; x and y from the option table may replace it.
    if (kind == FXK_BGPIC) r.bgx = r.bgy = FX_NO_POSITION;
    if (table_at(L, table)) {
        parse_fx_options(L, table, &r);
        // For clearscreen, argument 1 beats a type key in the table, so it is read after the table
        // is parsed.
        if (prepared) r.type = arg_check_integer(L, 1);
        if (kind == FXK_BGPIC) {
            if (r.async) return ERR_WRONGUSAGE;
            // The two results tell display_scale_coords which coordinates the script supplied, as
            // opposed to those still holding the marker.
            const int xg = opt_get_int(L, table, "x", &r.bgx, nullptr);
            const int yg = opt_get_int(L, table, "y", &r.bgy, nullptr);
            if (current_display) display_scale_coords(current_display, &r.bgx, &r.bgy, xg, yg);
        }
        if (kind == FXK_LAYER) {
            opt_get_int(L, table, "bgpicemu", &r.bgpicemu, nullptr);
            if (r.bgpicemu) {
                // bgpicemu is only a switch, so a bgpic key must come with it. Looking the picture
                // up here makes an unknown id fail before the effect begins.
                if (!opt_get_id(L, table, "bgpic", &r.emubgpic, nullptr)) return ERR_MISSINGPARAMTR;
                qmBGPic *emu = nullptr;
                if (int err = find_bgpic(L, &r.emubgpic, &emu, 0)) return err;
                emu->modified = 0;
            }
        }
    } else if (prepared) {
        // positional does not fit: the colour at argument 2 separates the type from speed and
        // parameter.
        r.type = arg_check_integer(L, 1);
        r.speed = int_arg(L, 3, -1);
        r.parameter = int_arg(L, 4, -1);
    } else {
        positional(L, 2, &r);
    }
    return run(&r);
}

int cmd_display_transition_fx(qmVmState *L) {
    check_args(L, 1, 4, 0, 0);
    return display_layer(L, FXK_BGPIC, 0, nullptr);
}

int cmd_show_layer_fx(qmVmState *L) {
    check_args(L, 1, 4, 0, 0);
    return display_layer(L, FXK_LAYER, 0, nullptr);
}

// Hiding and removing both set reverse, whereas showlayerfx passes 0; the two differ only in the
// request's kind.
int cmd_hide_layer_fx(qmVmState *L) {
    check_args(L, 1, 4, 0, 0);
    return display_layer(L, FXK_HIDELAYER, 1, nullptr);
}

int cmd_remove_layer_fx(qmVmState *L) {
    check_args(L, 1, 4, 0, 0);
    return display_layer(L, FXK_REMOVELAYER, 1, nullptr);
}

int cmd_get_random_fx(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    // The number 0 counts as false here whatever the VM's own truth test says about it, so 0 and
    // false give the same choice of effects.
    const bool objects_only =
        vm_to_boolean(L, 1) && !(vm_type(L, 1) == QM_TNUMBER && vm_to_number(L, 1) == 0);
    vm_push_number(L, fx_random_effect(objects_only));
    return 1;
}

int cmd_clear_screen(qmVmState *L) {
    check_args(L, 1, 4, 0, 0);
    // Only the check matters here: a bad type is caught before the picture is created.
    // display_layer reads the argument again.
    arg_check_integer(L, 1);
    const uint32_t colour = vm_get_top(L) >= 2 && !table_at(L, 2) ? uint32_t(arg_check_integer(L, 2)) : 0;
    displayarrayinfo *d = current_display;
    int w = 1, h = 1;
    // of the picture's size (not its layer-scaled images'), which the new picture takes over
    if (d && d->bgpic) w = d->bgpic->logical_width, h = d->bgpic->logical_height;
    // a picture no script id reaches: the record is its own handle
    qmidinfo id = {0, reinterpret_cast<void *>(1)};
    qmBGPic *pic = nullptr;
    // The mask keeps the low 24 bits, so 0xFF102030 fills with 0x102030.
    if (int err = bgpic_create_filled(&id, w, h, colour & 0xFFFFFF, nullptr, 0, -1, nullptr, 0, &pic))
        return err;
    // Passing the id selects the prepared form of display_layer. The result is kept so that the
    // temporary picture is freed after success and failure alike.
    const int rc = display_layer(L, FXK_BGPIC, 0, &id);
    bgpic_free(L, &id, 0);
    return rc;
}

// register_library gets no count, so the null entry has to stay last.
const qmCommandEntry transitionfx_commands[] = {
    {"displaybrushfx", cmd_display_brush_fx},
    {"displaytextobjectfx", cmd_display_text_object_fx},
    {"displaytransitionfx", cmd_display_transition_fx},
    {"displaybgpicpartfx", cmd_display_bgpic_part_fx},
    {"undofx", cmd_undo_fx},
    {"showlayerfx", cmd_show_layer_fx},
    {"hidelayerfx", cmd_hide_layer_fx},
    {"removelayerfx", cmd_remove_layer_fx},
    {"getrandomfx", cmd_get_random_fx},
    {"clearscreen", cmd_clear_screen},
    {nullptr, nullptr},
};

// Values may repeat: SCROLLWEST is 47 like SCROLLLEFT, and SCROLLEAST, SCROLLNORTH and SCROLLSOUTH
// repeat 48 to 50. 113 has no name. The null entry ends the list, as no count is passed on.
const qmConstantEntry transitionfx_constants[] = {
    // clang-format off
    {"HSTRIPES", nullptr, 0}, {"HSTRIPES2", nullptr, 1}, {"HSTRIPES4", nullptr, 2}, {"HSTRIPES8", nullptr, 3},
    {"HSTRIPES16", nullptr, 4}, {"HSTRIPES32", nullptr, 5}, {"HSTRIPES64", nullptr, 6},
    {"VSTRIPES", nullptr, 7}, {"VSTRIPES2", nullptr, 8}, {"VSTRIPES4", nullptr, 9}, {"VSTRIPES8", nullptr, 10},
    {"VSTRIPES16", nullptr, 11}, {"VSTRIPES32", nullptr, 12}, {"VSTRIPES64", nullptr, 13},
    {"HBLINDS8", nullptr, 14}, {"HBLINDS16", nullptr, 15}, {"HBLINDS32", nullptr, 16}, {"HBLINDS64", nullptr, 17},
    {"HBLINDS128", nullptr, 18}, {"VBLINDS8", nullptr, 19}, {"VBLINDS16", nullptr, 20}, {"VBLINDS32", nullptr, 21},
    {"VBLINDS64", nullptr, 22}, {"VBLINDS128", nullptr, 23},
    {"VOPENCURTAIN", nullptr, 24}, {"VCLOSECURTAIN", nullptr, 25}, {"HOPENCURTAIN", nullptr, 26},
    {"HCLOSECURTAIN", nullptr, 27}, {"BARS", nullptr, 28}, {"QUARTERS", nullptr, 29},
    {"REVEALLEFT", nullptr, 30}, {"REVEALRIGHT", nullptr, 31}, {"REVEALTOP", nullptr, 32},
    {"REVEALBOTTOM", nullptr, 33}, {"VLINES2", nullptr, 34}, {"HLINES2", nullptr, 35}, {"HLINES", nullptr, 36},
    {"VLINES", nullptr, 37},
    {"RECTCENTER", nullptr, 38}, {"RECTNORTH", nullptr, 39}, {"RECTNORTHEAST", nullptr, 40}, {"RECTEAST", nullptr, 41},
    {"RECTSOUTHEAST", nullptr, 42}, {"RECTSOUTH", nullptr, 43}, {"RECTSOUTHWEST", nullptr, 44},
    {"RECTWEST", nullptr, 45}, {"RECTNORTHWEST", nullptr, 46},
    {"SCROLLLEFT", nullptr, 47}, {"SCROLLRIGHT", nullptr, 48}, {"SCROLLTOP", nullptr, 49},
    {"SCROLLBOTTOM", nullptr, 50}, {"SCROLLNORTHEAST", nullptr, 51}, {"SCROLLSOUTHEAST", nullptr, 52},
    {"SCROLLSOUTHWEST", nullptr, 53}, {"SCROLLNORTHWEST", nullptr, 54},
    {"SCROLLWEST", nullptr, 47}, {"SCROLLEAST", nullptr, 48}, {"SCROLLNORTH", nullptr, 49}, {"SCROLLSOUTH", nullptr, 50},
    {"STRETCHLEFT", nullptr, 55}, {"STRETCHRIGHT", nullptr, 56}, {"STRETCHTOP", nullptr, 57},
    {"STRETCHBOTTOM", nullptr, 58}, {"HSTRETCHCENTER", nullptr, 59}, {"VSTRETCHCENTER", nullptr, 60},
    {"ZOOMCENTER", nullptr, 61}, {"ZOOMNORTH", nullptr, 62}, {"ZOOMNORTHEAST", nullptr, 63}, {"ZOOMEAST", nullptr, 64},
    {"ZOOMSOUTHEAST", nullptr, 65}, {"ZOOMSOUTH", nullptr, 66}, {"ZOOMSOUTHWEST", nullptr, 67},
    {"ZOOMWEST", nullptr, 68}, {"ZOOMNORTHWEST", nullptr, 69},
    {"HFLOWTOP", nullptr, 70}, {"HFLOWBOTTOM", nullptr, 71}, {"VFLOWLEFT", nullptr, 72}, {"VFLOWRIGHT", nullptr, 73},
    {"HOPENGATE", nullptr, 74}, {"HCLOSEGATE", nullptr, 75}, {"VOPENGATE", nullptr, 76}, {"VCLOSEGATE", nullptr, 77},
    {"PUSHLEFT", nullptr, 78}, {"PUSHRIGHT", nullptr, 79}, {"PUSHTOP", nullptr, 80}, {"PUSHBOTTOM", nullptr, 81},
    {"PUZZLE", nullptr, 82}, {"DIAGONAL", nullptr, 83},
    {"ROLLTOP", nullptr, 84}, {"ROLLLEFT", nullptr, 85}, {"WALLPAPERTOP", nullptr, 86}, {"WALLPAPERLEFT", nullptr, 87},
    {"RECTBACKCENTER", nullptr, 88}, {"RECTBACKNORTH", nullptr, 89}, {"RECTBACKNORTHEAST", nullptr, 90},
    {"RECTBACKEAST", nullptr, 91}, {"RECTBACKSOUTHEAST", nullptr, 92}, {"RECTBACKSOUTH", nullptr, 93},
    {"RECTBACKSOUTHWEST", nullptr, 94}, {"RECTBACKWEST", nullptr, 95}, {"RECTBACKNORTHWEST", nullptr, 96},
    {"CLOCKWIPE", nullptr, 97}, {"STAR", nullptr, 98}, {"HSTRANGEPUSH", nullptr, 99}, {"VSTRANGEPUSH", nullptr, 100},
    {"SLIDELEFT", nullptr, 101}, {"SLIDERIGHT", nullptr, 102}, {"SLIDETOP", nullptr, 103},
    {"SLIDEBOTTOM", nullptr, 104}, {"SPIRAL", nullptr, 105}, {"SWISS", nullptr, 106}, {"QUADRECT", nullptr, 107},
    {"HSPLIT", nullptr, 108}, {"VSPLIT", nullptr, 109}, {"UPNDOWN", nullptr, 110}, {"CARDTOP", nullptr, 111},
    {"CARDBOTTOM", nullptr, 112}, {"SUN", nullptr, 114}, {"CROSSFADE", nullptr, 115}, {"FADE", nullptr, 116},
    {"BLEND", nullptr, 117}, {"ZOOMIN", nullptr, 118}, {"ZOOMOUT", nullptr, 119},
    {"CRUSHLEFT", nullptr, 120}, {"CRUSHRIGHT", nullptr, 121}, {"CRUSHTOP", nullptr, 122}, {"CRUSHBOTTOM", nullptr, 123},
    {"VFLIPCOIN", nullptr, 124}, {"VLOWFLIPCOIN", nullptr, 125}, {"HFLIPCOIN", nullptr, 126},
    {"HLOWFLIPCOIN", nullptr, 127}, {"TURNDOWNTOP", nullptr, 128}, {"TURNDOWNBOTTOM", nullptr, 129},
    {"TURNDOWNLEFT", nullptr, 130}, {"TURNDOWNRIGHT", nullptr, 131},
    {"PIXELZOOM1", nullptr, 132}, {"PIXELZOOM2", nullptr, 133},
    {"WATER1", nullptr, 134}, {"WATER2", nullptr, 135}, {"WATER3", nullptr, 136}, {"WATER4", nullptr, 137},
    {"STRUDEL", nullptr, 138}, {"DISSOLVE", nullptr, 139},
    {"RANDOMEFFECT", nullptr, 140}, {"RANDOMPARAMETER", nullptr, -1},
    {nullptr, nullptr, 0},
    // clang-format on
};

} // namespace

const qmCommandEntry *transitionfx_command_table() {
    return transitionfx_commands;
}

const qmConstantEntry *transitionfx_constants_table() {
    return transitionfx_constants;
}

int open_transitionfx_library(qmVmState *L) {
    fx_install_services();
    vm_push_copy(L, VM_GLOBALS_INDEX);
    register_library(L, nullptr, transitionfx_commands, 0);
    // Takes the pushed globals table off the stack again before the constants are registered.
    vm_set_top(L, -2);
    register_constants(L, transitionfx_constants, 0);
    return record_library(transitionfx_commands, "transitionfx");
}
