// Every command that takes an object id, called under a catching call with an id that names nothing:
// the command's code must come back as the first result (a raised code would pass the catching call
// by, and the error functions and the report's file and line with it).
#include <string>
#include <vector>

#include "libraries_fixture.h"
#include "libs/graphics/attributes.h"
#include "os/qmos_files.h"
#include "runtime/objects.h"

namespace {

// An id that names nothing in these tests: SetUp creates only display 1, and each command called
// with this id is expected to fail before it makes anything. call_code writes it into the script
// as the constant 9999. For a layer command it is a position, far beyond the empty layer list. A
// test that creates an object under this number would turn the matching row from a failed lookup
// into a real operation.
constexpr int kNoSuchId = 9999;

// A command given the missing id as its first argument and 0 for the others, to `count` arguments in
// all, and the code it answers. A layer "id" is its position, so layers answer the range error.
struct MissingFirst {
    // Spelling by case is free, since call_code lowers the name before looking up the global:
    // "MoveBrush" and "displaybrushfx" are both found.
    const char *command;
    // Counts the id itself, so it is at least 1: {"MoveBrush", 5, ...} calls the command with
    // 9999, 0, 0, 0, 0.
    int count;
    // The kind of object that is reported as not found, which need not be the kind in the
    // command's name: CreateAnim and SetTrayIcon expect the brush code.
    int code;
};

// All rows run in one engine with one display, so a row must fail without leaving anything behind
// for the rows after it. The zeros after the id are plain numbers even where a command works on
// something else, as SetLayerStyle does with its table of styles; such a row also pins that the
// missing object is reported ahead of the unsuitable argument. SetLayerPalette gets two ids
// without an object, 9999 and 0, and its row expects the palette code, not the layer range error.
// The test walks the whole array, so a new row needs no other change.
const MissingFirst kMissingFirst[] = {
    // graphics
    {"SetClipRegion", 1, ERR_FINDCLIPREGION},
    {"FreeClipRegion", 1, ERR_FINDCLIPREGION},
    {"FreePointer", 1, ERR_FINDPOINTER},
    {"SetPointer", 1, ERR_FINDPOINTER},
    {"AsyncDrawFrame", 1, ERR_FINDASYNCDRAW},
    {"CancelAsyncDraw", 1, ERR_FINDASYNCDRAW},
    {"FinishAsyncDraw", 1, ERR_FINDASYNCDRAW},
    // moveobject
    {"MoveBrush", 5, ERR_FINDBRUSH},
    {"MoveAnim", 5, ERR_FINDANIM},
    {"MoveTextObject", 5, ERR_FINDTEXTOBJECT},
    {"MoveLayer", 3, ERR_LAYERRANGE},
    // dos
    {"Eof", 1, ERR_FINDFILE},
    {"ReadChr", 1, ERR_FINDFILE},
    {"ReadLine", 1, ERR_FINDFILE},
    {"ReadString", 1, ERR_FINDFILE},
    {"Seek", 2, ERR_FINDFILE},
    {"WriteChr", 2, ERR_FINDFILE},
    {"WriteLine", 2, ERR_FINDFILE},
    {"WriteString", 2, ERR_FINDFILE},
    {"CloseFile", 1, ERR_FINDFILE},
    {"WriteShort", 2, ERR_FINDFILE},
    {"WriteInt", 2, ERR_FINDFILE},
    {"WriteFloat", 2, ERR_FINDFILE},
    {"ReadShort", 1, ERR_FINDFILE},
    {"ReadInt", 1, ERR_FINDFILE},
    {"ReadFloat", 1, ERR_FINDFILE},
    {"FilePos", 1, ERR_FINDFILE},
    {"FlushFile", 1, ERR_FINDFILE},
    {"FileLength", 1, ERR_FINDFILE},
    {"CloseDirectory", 1, ERR_FINDDIR},
    {"NextDirectoryEntry", 1, ERR_FINDDIR},
    {"ReadFunction", 1, ERR_FINDFILE},
    {"ReadTable", 1, ERR_FINDFILE},
    {"ApplyPatch", 3, ERR_FINDFILE},
    {"FileAttributes", 1, ERR_FINDFILE},
    {"ReadByte", 1, ERR_FINDFILE},
    {"WriteByte", 2, ERR_FINDFILE},
    {"ReadBytes", 1, ERR_FINDFILE},
    {"WriteBytes", 2, ERR_FINDFILE},
    {"GetDirectoryEntry", 2, ERR_FINDDIR},
    {"RewindDirectory", 1, ERR_FINDDIR},
    {"CountDirectoryEntries", 1, ERR_FINDDIR},
    {"ContinueAsyncOperation", 1, ERR_FINDASYNCOBJ},
    {"CancelAsyncOperation", 1, ERR_FINDASYNCOBJ},
    {"SetFileEncoding", 2, ERR_FINDFILE},
    // event
    {"DeleteButton", 1, ERR_FINDBUTTON},
    {"DisableButton", 1, ERR_FINDBUTTON},
    {"EnableButton", 1, ERR_FINDBUTTON},
    {"ClearInterval", 1, ERR_FINDINTERVAL},
    {"ClearTimeout", 1, ERR_FINDTIMEOUT},
    {"ChangeInterval", 2, ERR_FINDINTERVAL},
    {"SendMessage", 2, ERR_FINDPORT},
    // system
    {"GetTimer", 1, ERR_FINDTIMER},
    {"PauseTimer", 1, ERR_FINDTIMER},
    {"ResumeTimer", 1, ERR_FINDTIMER},
    {"StopTimer", 1, ERR_FINDTIMER},
    {"WaitTimer", 1, ERR_FINDTIMER},
    {"ResetTimer", 1, ERR_FINDTIMER},
    {"TimerElapsed", 1, ERR_FINDTIMER},
    {"SetTimerElapse", 2, ERR_FINDTIMER},
    {"DisablePlugin", 1, ERR_FINDPLUGIN},
    {"EnablePlugin", 1, ERR_FINDPLUGIN},
    // layers
    {"SwapLayers", 2, ERR_LAYERRANGE},
    {"ShowLayer", 1, ERR_LAYERRANGE},
    {"HideLayer", 1, ERR_LAYERRANGE},
    {"RemoveLayer", 1, ERR_LAYERRANGE},
    {"SetLayerTransparency", 2, ERR_LAYERRANGE},
    {"SetLayerLight", 3, ERR_LAYERRANGE},
    {"SetLayerTint", 3, ERR_LAYERRANGE},
    {"ClearMove", 1, ERR_FINDMOVE},
    {"DoMove", 1, ERR_FINDMOVE},
    {"NextFrame", 1, ERR_LAYERRANGE},
    {"SetLayerName", 2, ERR_LAYERRANGE},
    {"SetLayerStyle", 2, ERR_LAYERRANGE},
    {"GetLayerStyle", 1, ERR_LAYERRANGE},
    {"SetLayerAnchor", 3, ERR_LAYERRANGE},
    {"SetLayerZPos", 2, ERR_LAYERRANGE},
    {"TranslateLayer", 3, ERR_LAYERRANGE},
    {"SelectLayer", 1, ERR_LAYERRANGE},
    {"ModifyLayerFrames", 2, ERR_LAYERRANGE},
    {"SetLayerShadow", 2, ERR_LAYERRANGE},
    {"SetLayerFilter", 2, ERR_LAYERRANGE},
    {"SetLayerBorder", 2, ERR_LAYERRANGE},
    {"LayerToFront", 1, ERR_LAYERRANGE},
    {"LayerToBack", 1, ERR_LAYERRANGE},
    {"PlayLayer", 1, ERR_LAYERRANGE},
    {"StopLayer", 1, ERR_LAYERRANGE},
    {"PauseLayer", 1, ERR_LAYERRANGE},
    {"ResumeLayer", 1, ERR_LAYERRANGE},
    {"SeekLayer", 2, ERR_LAYERRANGE},
    {"SetLayerVolume", 2, ERR_LAYERRANGE},
    {"SetLayerPalette", 2, ERR_FINDPALETTE},
    {"SetLayerPen", 3, ERR_LAYERRANGE},
    {"GetLayerPen", 2, ERR_LAYERRANGE},
    {"SetLayerTransparentPen", 2, ERR_LAYERRANGE},
    {"SetLayerDepth", 2, ERR_LAYERRANGE},
    {"CopyLayer", 2, ERR_LAYERRANGE},
    // text
    {"DisplayTextObject", 3, ERR_FINDTEXTOBJECT},
    {"FreeTextObject", 1, ERR_FINDTEXTOBJECT},
    {"ScaleTextObject", 3, ERR_FINDTEXTOBJECT},
    {"CopyTextObject", 2, ERR_FINDTEXTOBJECT},
    {"RotateTextObject", 2, ERR_FINDTEXTOBJECT},
    {"CloseFont", 1, ERR_FINDFONT2},
    {"UseFont", 1, ERR_FINDFONT2},
    // anim
    {"PlayAnim", 1, ERR_FINDANIM},
    {"FreeAnim", 1, ERR_FINDANIM},
    {"ScaleAnim", 3, ERR_FINDANIM},
    {"CreateAnim", 6, ERR_FINDBRUSH},
    {"CopyAnim", 2, ERR_FINDANIM},
    {"GetAnimFrame", 3, ERR_FINDANIM},
    {"DisplayAnimFrame", 4, ERR_FINDANIM},
    {"ModifyAnimFrames", 2, ERR_FINDANIM},
    {"SelectAnim", 2, ERR_FINDANIM},
    {"SaveAnim", 2, ERR_FINDANIM},
    {"WriteAnimFrame", 2, ERR_FINDANIMSTREAM},
    {"FinishAnimStream", 1, ERR_FINDANIMSTREAM},
    {"SetAnimFrameDelay", 3, ERR_FINDANIM},
    {"CloseAnim", 1, ERR_FINDANIM},
    // display
    {"FreeDisplay", 1, ERR_FINDDISPLAY},
    {"OpenDisplay", 1, ERR_FINDDISPLAY},
    {"CloseDisplay", 1, ERR_FINDDISPLAY},
    {"SelectDisplay", 1, ERR_FINDDISPLAY},
    {"ActivateDisplay", 1, ERR_FINDDISPLAY},
    {"FreeMenu", 1, ERR_FINDMENU},
    {"SelectMenuItem", 2, ERR_FINDDISPLAY},
    {"DeselectMenuItem", 2, ERR_FINDDISPLAY},
    {"IsMenuItemSelected", 2, ERR_FINDDISPLAY},
    {"DisableMenuItem", 2, ERR_FINDDISPLAY},
    {"EnableMenuItem", 2, ERR_FINDDISPLAY},
    {"IsMenuItemDisabled", 2, ERR_FINDDISPLAY},
    // sound
    {"FreeSample", 1, ERR_FINDSAMPLE},
    {"PlaySample", 1, ERR_FINDSAMPLE},
    {"StopSample", 1, ERR_FINDSAMPLE},
    {"WaitSampleEnd", 1, ERR_FINDSAMPLE},
    {"SetVolume", 2, ERR_FINDSAMPLE},
    {"SetPitch", 2, ERR_FINDSAMPLE},
    {"SetPanning", 2, ERR_FINDSAMPLE},
    {"SaveSample", 2, ERR_FINDSAMPLE},
    {"GetSampleData", 1, ERR_FINDSAMPLE},
    {"CopySample", 2, ERR_FINDSAMPLE},
    {"InsertSample", 3, ERR_FINDSAMPLE},
    {"CloseMusic", 1, ERR_FINDMUSIC},
    {"FreeModule", 1, ERR_FINDMUSIC},
    {"PlayMusic", 1, ERR_FINDMUSIC},
    {"PlayModule", 1, ERR_FINDMUSIC},
    {"StopMusic", 1, ERR_FINDMUSIC},
    {"StopModule", 1, ERR_FINDMUSIC},
    {"PauseMusic", 1, ERR_FINDMUSIC},
    {"PauseModule", 1, ERR_FINDMUSIC},
    {"ResumeMusic", 1, ERR_FINDMUSIC},
    {"ResumeModule", 1, ERR_FINDMUSIC},
    {"SeekMusic", 2, ERR_FINDMUSIC},
    {"SetMusicVolume", 2, ERR_FINDMUSIC},
    {"IsMusicPlaying", 1, ERR_FINDMUSIC},
    {"FlushMusicBuffer", 1, ERR_FINDMUSIC},
    // brush
    {"DisplayBrush", 3, ERR_FINDBRUSH},
    {"DisplayBrushPart", 7, ERR_FINDBRUSH},
    {"ScaleBrush", 3, ERR_FINDBRUSH},
    {"FreeBrush", 1, ERR_FINDBRUSH},
    {"TintBrush", 3, ERR_FINDBRUSH},
    {"InvertBrush", 1, ERR_FINDBRUSH},
    {"FlipBrush", 2, ERR_FINDBRUSH},
    {"MixBrush", 3, ERR_FINDBRUSH},
    {"BrushToGray", 1, ERR_FINDBRUSH},
    {"RotateBrush", 2, ERR_FINDBRUSH},
    {"SelectBrush", 1, ERR_FINDBRUSH},
    {"CopyBrush", 2, ERR_FINDBRUSH},
    {"SetBrushTransparency", 2, ERR_FINDBRUSH},
    {"SelectMask", 1, ERR_FINDBRUSH},
    {"SaveBrush", 2, ERR_FINDBRUSH},
    {"SelectAlphaChannel", 1, ERR_FINDBRUSH},
    {"DeleteAlphaChannel", 1, ERR_FINDBRUSH},
    {"InvertMask", 1, ERR_FINDBRUSH},
    {"InvertAlphaChannel", 1, ERR_FINDBRUSH},
    {"DeleteMask", 1, ERR_FINDBRUSH},
    {"TrimBrush", 1, ERR_FINDBRUSH},
    {"RasterizeBrush", 1, ERR_FINDBRUSH},
    {"BlurBrush", 1, ERR_FINDBRUSH},
    {"EmbossBrush", 1, ERR_FINDBRUSH},
    {"EdgeBrush", 1, ERR_FINDBRUSH},
    {"SharpenBrush", 1, ERR_FINDBRUSH},
    {"SolarizeBrush", 2, ERR_FINDBRUSH},
    {"GammaBrush", 4, ERR_FINDBRUSH},
    {"ContrastBrush", 2, ERR_FINDBRUSH},
    {"ModulateBrush", 4, ERR_FINDBRUSH},
    {"SepiaToneBrush", 2, ERR_FINDBRUSH},
    {"CharcoalBrush", 2, ERR_FINDBRUSH},
    {"SwirlBrush", 2, ERR_FINDBRUSH},
    {"PixelateBrush", 2, ERR_FINDBRUSH},
    {"BrushToMonochrome", 1, ERR_FINDBRUSH},
    {"CreateShadowBrush", 3, ERR_FINDBRUSH},
    {"CreateBorderBrush", 3, ERR_FINDBRUSH},
    {"WaterRippleBrush", 1, ERR_FINDBRUSH},
    {"OilPaintBrush", 2, ERR_FINDBRUSH},
    {"BrushToRGBArray", 1, ERR_FINDBRUSH},
    {"ArcDistortBrush", 2, ERR_FINDBRUSH},
    {"PolarDistortBrush", 1, ERR_FINDBRUSH},
    {"BarrelDistortBrush", 4, ERR_FINDBRUSH},
    {"ReadBrushPixel", 3, ERR_FINDBRUSH},
    {"WriteBrushPixel", 4, ERR_FINDBRUSH},
    {"QuantizeBrush", 1, ERR_FINDBRUSH},
    {"ReduceAlphaChannel", 2, ERR_FINDBRUSH},
    {"IsBrushEmpty", 1, ERR_FINDBRUSH},
    {"RemapBrush", 2, ERR_FINDBRUSH},
    {"RemoveBrushPalette", 1, ERR_FINDBRUSH},
    {"SetBrushPen", 3, ERR_FINDBRUSH},
    {"GetBrushPen", 2, ERR_FINDBRUSH},
    {"SetBrushDepth", 2, ERR_FINDBRUSH},
    {"SetBrushTransparentPen", 2, ERR_FINDBRUSH},
    {"SetBrushPalette", 2, ERR_FINDPALETTE},
    {"BrushToPenArray", 1, ERR_FINDBRUSH},
    // bgpic
    {"DisplayBGPic", 1, ERR_FINDBGPIC},
    {"DisplayBGPicPart", 5, ERR_FINDBGPIC},
    {"ScaleBGPic", 3, ERR_FINDBGPIC},
    {"CreateTexturedBGPic", 2, ERR_FINDBRUSH},
    {"BrushToBGPic", 2, ERR_FINDBRUSH},
    {"BGPicToBrush", 2, ERR_FINDBGPIC},
    {"FreeBGPic", 1, ERR_FINDBGPIC},
    {"SelectBGPic", 1, ERR_FINDBGPIC},
    {"CopyBGPic", 2, ERR_FINDBGPIC},
    // transitionfx
    {"displaybrushfx", 3, ERR_FINDBRUSH},
    {"displaytextobjectfx", 3, ERR_FINDTEXTOBJECT},
    {"displaytransitionfx", 1, ERR_FINDBGPIC},
    {"displaybgpicpartfx", 5, ERR_FINDBGPIC},
    {"showlayerfx", 1, ERR_LAYERRANGE},
    {"hidelayerfx", 1, ERR_LAYERRANGE},
    {"removelayerfx", 1, ERR_LAYERRANGE},
    // sprite
    {"FreeSprite", 1, ERR_FINDSPRITE},
    {"ScaleSprite", 3, ERR_FINDSPRITE},
    {"CopySprite", 2, ERR_FINDSPRITE},
    {"FlipSprite", 2, ERR_FINDSPRITE},
    // memblock
    {"FreeMem", 1, ERR_FINDMEMBLK},
    {"Poke", 3, ERR_FINDMEMBLK},
    {"Peek", 2, ERR_FINDMEMBLK},
    {"FillMem", 3, ERR_FINDMEMBLK},
    {"DumpMem", 1, ERR_FINDMEMBLK},
    {"MemToTable", 2, ERR_FINDMEMBLK},
    {"GetMemPointer", 1, ERR_FINDMEMBLK},
    {"GetMemString", 1, ERR_FINDMEMBLK},
    // vectorgraphics
    {"CopyPath", 2, ERR_FINDPATH},
    {"SetVectorEngine", 1, ERR_FINDPLUGIN},
    // icon
    {"FreeIcon", 1, ERR_FINDICON},
    {"SaveIcon", 2, ERR_FINDICON},
    {"AddIconImage", 2, ERR_FINDICON},
    {"RemoveIconImage", 2, ERR_FINDICON},
    {"SetStandardIconImage", 2, ERR_FINDICON},
    {"GetIconProperties", 1, ERR_FINDICON},
    {"SetIconProperties", 2, ERR_FINDICON},
    {"SetTrayIcon", 1, ERR_FINDBRUSH},
    // palette
    {"FreePalette", 1, ERR_FINDPALETTE},
    {"SavePalette", 2, ERR_FINDPALETTE},
    {"CopyPalette", 2, ERR_FINDPALETTE},
    {"CyclePalette", 3, ERR_FINDPALETTE},
    {"GetBestPen", 2, ERR_FINDPALETTE},
    {"SetGradientPalette", 3, ERR_FINDPALETTE},
    {"SetStandardPalette", 2, ERR_FINDPALETTE},
    {"CopyPens", 4, ERR_FINDPALETTE},
    {"TintPalette", 3, ERR_FINDPALETTE},
    {"InvertPalette", 1, ERR_FINDPALETTE},
    {"PaletteToGray", 1, ERR_FINDPALETTE},
    {"SolarizePalette", 2, ERR_FINDPALETTE},
    {"GammaPalette", 4, ERR_FINDPALETTE},
    {"ContrastPalette", 2, ERR_FINDPALETTE},
    {"ModulatePalette", 4, ERR_FINDPALETTE},
    {"SetPalette", 1, ERR_FINDPALETTE},
    {"SetPalettePen", 3, ERR_FINDPALETTE},
    {"GetPalettePen", 2, ERR_FINDPALETTE},
    {"SetPaletteDepth", 2, ERR_FINDPALETTE},
    {"SetPaletteTransparentPen", 2, ERR_FINDPALETTE},
    // serial
    {"CloseSerialPort", 1, ERR_FINDSERIAL},
    {"ReadSerialData", 2, ERR_FINDSERIAL},
    {"WriteSerialData", 2, ERR_FINDSERIAL},
    {"FlushSerialPort", 1, ERR_FINDSERIAL},
    {"SetBaudRate", 2, ERR_FINDSERIAL},
    {"SetStopBits", 2, ERR_FINDSERIAL},
    {"SetDataBits", 2, ERR_FINDSERIAL},
    {"SetParity", 2, ERR_FINDSERIAL},
    {"SetFlowControl", 2, ERR_FINDSERIAL},
    {"SetDTR", 2, ERR_FINDSERIAL},
    {"SetRTS", 2, ERR_FINDSERIAL},
    {"GetBaudRate", 1, ERR_FINDSERIAL},
    {"GetStopBits", 1, ERR_FINDSERIAL},
    {"GetDataBits", 1, ERR_FINDSERIAL},
    {"GetParity", 1, ERR_FINDSERIAL},
    {"GetFlowControl", 1, ERR_FINDSERIAL},
    {"GetDTR", 1, ERR_FINDSERIAL},
    {"GetRTS", 1, ERR_FINDSERIAL},
    {"PollSerialQueue", 1, ERR_FINDSERIAL},
    {"ClearSerialQueue", 1, ERR_FINDSERIAL},
    // network
    {"CloseConnection", 1, ERR_FINDCLIENT},
    {"CloseServer", 1, ERR_FINDSERVER},
    {"SendData", 2, ERR_FINDCLIENT},
    {"ReceiveData", 1, ERR_FINDCLIENT},
    {"GetConnectionIP", 1, ERR_FINDCLIENT},
    {"GetConnectionPort", 1, ERR_FINDCLIENT},
    {"GetLocalIP", 1, ERR_FINDCLIENT},
    {"GetLocalPort", 1, ERR_FINDCLIENT},
    {"CloseUDPObject", 1, ERR_FINDUDPOBJECT},
    {"SendUDPData", 2, ERR_FINDUDPOBJECT},
    {"ReceiveUDPData", 1, ERR_FINDUDPOBJECT},
    {"GetConnectionProtocol", 1, ERR_FINDCLIENT},
    {"GetLocalProtocol", 1, ERR_FINDCLIENT},
    // the path commands of the vectorgraphics library
    {"AddArcToPath", 7, ERR_FINDPATH},
    {"AddBoxToPath", 5, ERR_FINDPATH},
    {"AddCircleToPath", 4, ERR_FINDPATH},
    {"AddEllipseToPath", 5, ERR_FINDPATH},
    {"AppendPath", 2, ERR_FINDPATH},
    {"ClearPath", 1, ERR_FINDPATH},
    {"ClosePath", 1, ERR_FINDPATH},
    {"CurveTo", 7, ERR_FINDPATH},
    {"DrawPath", 3, ERR_FINDPATH},
    {"FreePath", 1, ERR_FINDPATH},
    {"GetCurrentPoint", 1, ERR_FINDPATH},
    {"GetPathExtents", 1, ERR_FINDPATH},
    {"IsPathEmpty", 1, ERR_FINDPATH},
    {"LineTo", 3, ERR_FINDPATH},
    {"MoveTo", 3, ERR_FINDPATH},
    {"NormalizePath", 1, ERR_FINDPATH},
    {"PathItems", 1, ERR_FINDPATH},
    {"RelCurveTo", 7, ERR_FINDPATH},
    {"RelLineTo", 3, ERR_FINDPATH},
    {"RelMoveTo", 3, ERR_FINDPATH},
    {"StartSubPath", 1, ERR_FINDPATH},
    {"TranslatePath", 3, ERR_FINDPATH},
    // the video library
    {"CloseVideo", 1, ERR_FINDVIDEO},
    {"PlayVideo", 1, ERR_FINDVIDEO},
    {"StopVideo", 1, ERR_FINDVIDEO},
    {"PauseVideo", 1, ERR_FINDVIDEO},
    {"ResumeVideo", 1, ERR_FINDVIDEO},
    {"SeekVideo", 2, ERR_FINDVIDEO},
    {"SetVideoSize", 3, ERR_FINDVIDEO},
    {"SetVideoPosition", 3, ERR_FINDVIDEO},
    {"SetVideoVolume", 2, ERR_FINDVIDEO},
    {"GetVideoFrame", 3, ERR_FINDVIDEO},
    {"IsVideoPlaying", 1, ERR_FINDVIDEO},
    {"DumpVideo", 1, ERR_FINDVIDEO},
    {"DisplayVideoFrame", 4, ERR_FINDVIDEO},
};

// Runs single commands through CALL_CATCH where the base fixture's call() uses CALL. Both build
// the script with call_code; caught() keeps one result, the place where a command's code has to
// appear. The tests therefore check two things in turn: the run itself ended with code 0, and its
// first value is the expected error code. TearDown is inherited and frees the display along with
// the other library objects.
class MissingObjects : public AllLibraries {
  protected:
    // Commands whose missing object is not their first argument.
    struct MissingElsewhere {
        const char *command;
        // The complete argument list, passed on without padding. Strings carry the assembler's
        // quotes, as in "\"k\"". The struct sits inside the fixture because Arg is a protected
        // member of AllLibraries, which code at namespace scope could not name.
        std::vector<Arg> args;
        int code;
    };

    // Layer commands answer the range error only with a display open and layers enabled;
    // SetObjectData on a layer, for one, answers ERR_NOLAYERS while either is lacking. A fatal
    // failure during set-up makes gtest skip the test body.
    void SetUp() override {
        // Has to come first: it installs the in-memory back end and opens the libraries, and
        // open_display already runs CreateDisplay, OpenDisplay and EnableLayers as scripts.
        AllLibraries::SetUp();
        open_display(64, 48, true);
    }
    // The command under a catching call: the run's end code, or its first result.
    qmh::Result caught(const std::string &command, const std::vector<Arg> &args) {
        // The flag is a global that outlives a run, and one test makes hundreds of runs, so it is
        // cleared before each one, as call() does.
        script_end_flag = false;
        // The counts in the opcodes are one higher than the number of values. FreeBrush with the
        // missing id becomes GLOBAL_GET r0, "freebrush"; LOADCONST r1, 9999; CALL_CATCH r0, 2, 2;
        // RETURN r0, 2, 0: one argument in, one result kept in r0, one value returned. The 2 in
        // RETURN has to match the 1 handed to call_code, or the run would return a different
        // number of values than the call kept.
        return e.run(".function main\n" + call_code(command, args, 1, "CALL_CATCH") +
                     "RETURN r0, 2, 0\n.end\n");
    }
    static std::vector<Arg> first_args(const MissingFirst &c) {
        // The braces make a list of one element holding 9999, not a vector of 9999 elements.
        std::vector<Arg> args = {kNoSuchId};
        // Arg has no default constructor, so the value to fill with must be given. A count of 1
        // leaves the list as it is; a count of 0 would drop the id.
        args.resize(size_t(c.count), Arg(0));
        return args;
    }
};

TEST_F(MissingObjects, TheCodeComesBackAsTheFirstResult) {
    for (const MissingFirst &c : kMissingFirst) {
        // Adds the command's name to a failure message; without it a failure would not tell which
        // row of the table it came from.
        SCOPED_TRACE(c.command);
        const qmh::Result r = caught(c.command, first_args(c));
        // Fatal, so the first command that raises its code ends the test and the later rows are
        // not tried. A wrong code below is only recorded, and the loop goes on.
        ASSERT_EQ(r.code, 0) << "raised instead of returned: " << r;
        // Guards the index below: reading element 0 of an empty vector is undefined.
        ASSERT_FALSE(r.values.empty());
        // The code arrives as a script number, so the expected one is wrapped into a value with N
        // before the two are compared.
        EXPECT_EQ(r.values[0], qmh::N(c.code));
    }
    // Here an object type or a target id comes before the missing id. The object data commands
    // answer the general ERR_FINDARRAY for brush, sample and palette alike, while GetAttribute and
    // ExtractPalette answer the code of the type asked for; ExtractPalette is listed twice to show
    // this for a background picture and a font.
    const MissingElsewhere elsewhere[] = {
        {"GetObjectData", {OBJ_BRUSH, kNoSuchId, "\"k\""}, ERR_FINDARRAY},
        {"SetObjectData", {OBJ_SAMPLE, kNoSuchId, "\"k\"", 1}, ERR_FINDARRAY},
        {"ClearObjectData", {OBJ_PALETTE, kNoSuchId}, ERR_FINDARRAY},
        {"GetAttribute", {OBJ_BRUSH, kNoSuchId, ATTRWIDTH}, ERR_FINDBRUSH},
        {"ExtractPalette", {1, OBJ_BGPIC, kNoSuchId}, ERR_FINDBGPIC},
        {"ExtractPalette", {1, OBJ_FONT, kNoSuchId}, ERR_FINDFONT2},
    };
    // The same checks as for the table above, with the arguments taken as they are listed instead
    // of being built by first_args.
    for (const MissingElsewhere &c : elsewhere) {
        SCOPED_TRACE(c.command);
        const qmh::Result r = caught(c.command, c.args);
        ASSERT_EQ(r.code, 0) << "raised instead of returned: " << r;
        ASSERT_FALSE(r.values.empty());
        EXPECT_EQ(r.values[0], qmh::N(c.code));
    }
}

// Codes of a command's own that are not lookups come back the same way: a file name too long to keep.
TEST_F(MissingObjects, ATooLongFileNameComesBackAsTheFirstResult) {
    // The outer quotes belong to the assembler's string constant. The name itself has
    // QMOS_PATH_SIZE characters, one more than a zero-terminated field of that size can hold.
    const std::string name = "\"" + std::string(QMOS_PATH_SIZE, 'n') + "\"";
    for (const char *command : {"SaveAnim", "BeginAnimStream"}) {
        SCOPED_TRACE(command);
        // The list mixes numbers and a string; each element turns into an Arg through its implicit
        // constructors.
        std::vector<Arg> args = {kNoSuchId, name, 4, 4};
        // SaveAnim is called with the id and the name only, so the two trailing numbers are cut
        // off. Comparing as std::string compares the text; two char pointers would be compared by
        // address.
        if (std::string(command) == "SaveAnim") args.resize(2, Arg(0));
        const qmh::Result r = caught(command, args);
        ASSERT_EQ(r.code, 0) << r;
        // For SaveAnim the id names no animation either, yet the file code is expected: the name's
        // length is reported ahead of the failed lookup. With 0 in place of the name, its row in
        // kMissingFirst expects ERR_FINDANIM. The at() call throws on an empty result, which gtest
        // reports as a failure, so no separate check for emptiness is needed.
        EXPECT_EQ(r.values.at(0), qmh::N(ERR_WRITEFILE));
    }
}

} // namespace
