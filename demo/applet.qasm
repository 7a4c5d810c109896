; The demo applet that `make run` plays: a tour of the player in about 20 seconds, one console line per
; scene. The applet declares its 640 x 480 display with the title "Quillmere demo", the brush 1 (our
; logo.png) and the sample 1 (our chime.wav); make_assets.py wrote both files. The build assembles this
; file and packs it with the declarations (the demo rule of the top CMakeLists.txt).
;
; Two environment variables steer it, read with GetEnv:
;   QM_DEMO_SNAPSHOT=<file.png>  saves a snapshot of the window once everything is shown (scene 7)
;                                and prints its full path: the player runs the applet in the applet's
;                                folder, so a relative name lands there (beside build/release/demo.qma);
;   QM_DEMO_FAST=1               makes every pause ten times shorter (the transition keeps its own
;                                speed), so the whole demo takes a few seconds: the tests use it.
;
; In the script language it reads:
;
;   pace = 1 : If GetEnv("QM_DEMO_FAST") <> "" Then pace = 0.1
;   StartTimer(1)
;   Function until(t)  Repeat CheckEvents() Wait(10, #MILLISECONDS) Until GetTimer(1) >= t
;   Function pause(ms) until(GetTimer(1) + ms * pace)
;   InstallEventHandler({OnKeyDown = on_key})              ; Escape ends the demo
;   ... the scenes below ...
;   until(20000 * pace) : ConsolePrint("The end.")
;
; Register use: each statement loads its command into a register and its arguments into the ones
; above it; loops keep their counters in r0..r2 and call from r3 up.
.function main
    .source "@demo.qws"

    ; --- Set-up: the pace, the clock and the Escape key ---------------------------------------------
    .line 1                                 ; pace = 1 : If GetEnv("QM_DEMO_FAST") <> "" Then pace = 0.1
    LOADNUM     r0, 1, 0
    GLOBAL_SET  r0, "pace"
    GLOBAL_GET  r0, "getenv"
    LOADCONST   r1, "QM_DEMO_FAST"
    CALL        r0, 2, 2
    TESTEQ      1, r0, ""                   ; not set: keep the full pace
    JUMP        paced
    LOADCONST   r0, 0.1
    GLOBAL_SET  r0, "pace"
paced:
    .line 2                                 ; StartTimer(1)
    GLOBAL_GET  r0, "starttimer"
    LOADNUM     r1, 1, 0
    CALL        r0, 2, 1
    MAKECLOSURE r0, until
    GLOBAL_SET  r0, "until"
    MAKECLOSURE r0, pause
    GLOBAL_SET  r0, "pause"
    .line 3                                 ; InstallEventHandler({OnKeyDown = on_key})
    GLOBAL_GET  r0, "installeventhandler"
    TABLE_NEW   r1, 0, 1
    MAKECLOSURE r2, on_key
    INDEX_SET   r1, "onkeydown", r2
    CALL        r0, 2, 1

    ; --- Scene 1: a gradient background picture ------------------------------------------------------
    .line 10                                ; CreateGradientBGPic(2, #LINEAR, $102040, $3070C0, 640, 480)
    GLOBAL_GET  r0, "consoleprint"
    LOADCONST   r1, "Scene 1: a 640 x 480 display with a gradient background"
    CALL        r0, 2, 1
    GLOBAL_GET  r0, "creategradientbgpic"
    LOADNUM     r1, 2, 0
    LOADNUM     r2, 2, 0                    ; #LINEAR, from the top edge down
    LOADCONST   r3, 0x102040
    LOADCONST   r4, 0x3070C0
    LOADCONST   r5, 640
    LOADCONST   r6, 480
    CALL        r0, 7, 1
    .line 11                                ; DisplayBGPic(2) : pause(1500)
    GLOBAL_GET  r0, "displaybgpic"
    LOADNUM     r1, 2, 0
    CALL        r0, 2, 1
    GLOBAL_GET  r0, "pause"
    LOADCONST   r1, 1500
    CALL        r0, 2, 1

    ; --- Scene 2: the logo, a PNG declared as brush 1 ------------------------------------------------
    .line 20                                ; DisplayBrush(1, #CENTER, #CENTER) : pause(1500)
    GLOBAL_GET  r0, "consoleprint"
    LOADCONST   r1, "Scene 2: a picture loaded from a PNG file"
    CALL        r0, 2, 1
    GLOBAL_GET  r0, "displaybrush"
    LOADNUM     r1, 1, 0
    LOADCONST   r2, -100000                 ; #CENTER
    LOADCONST   r3, -100000
    CALL        r0, 4, 1
    GLOBAL_GET  r0, "pause"
    LOADCONST   r1, 1500
    CALL        r0, 2, 1

    ; --- Scene 3: a transition to a second picture ---------------------------------------------------
    .line 30                                ; CreateGradientBGPic(3, #LINEAR, $301040, $C06020, 640, 480)
    GLOBAL_GET  r0, "consoleprint"
    LOADCONST   r1, "Scene 3: a transition between two pictures"
    CALL        r0, 2, 1
    GLOBAL_GET  r0, "creategradientbgpic"
    LOADNUM     r1, 3, 0
    LOADNUM     r2, 2, 0
    LOADCONST   r3, 0x301040
    LOADCONST   r4, 0xC06020
    LOADCONST   r5, 640
    LOADCONST   r6, 480
    CALL        r0, 7, 1
    .line 31                                ; DisplayTransitionFX(3, #HSTRIPES) : pause(500)
    GLOBAL_GET  r0, "displaytransitionfx"
    LOADNUM     r1, 3, 0
    LOADNUM     r2, 0, 0                    ; #HSTRIPES
    CALL        r0, 3, 1
    GLOBAL_GET  r0, "pause"
    LOADCONST   r1, 500
    CALL        r0, 2, 1

    ; --- Scene 4: layers, two logos and two shapes moved by the layer commands -----------------------
    .line 40                                ; EnableLayers() : SetFillStyle(#FILLCOLOR)
    GLOBAL_GET  r0, "consoleprint"
    LOADCONST   r1, "Scene 4: layers with brushes and shapes on the move"
    CALL        r0, 2, 1
    GLOBAL_GET  r0, "enablelayers"
    CALL        r0, 1, 1
    GLOBAL_GET  r0, "setfillstyle"
    LOADNUM     r1, 1, 0                    ; #FILLCOLOR
    CALL        r0, 2, 1
    .line 41                                ; DisplayBrush(1, 40, 100, {Name = "logo1"})
    GLOBAL_GET  r0, "displaybrush"
    LOADNUM     r1, 1, 0
    LOADCONST   r2, 40
    LOADCONST   r3, 100
    TABLE_NEW   r4, 0, 1
    INDEX_SET   r4, "name", "logo1"
    CALL        r0, 5, 1
    .line 42                                ; DisplayBrush(1, 504, 100, {Name = "logo2"})
    GLOBAL_GET  r0, "displaybrush"
    LOADNUM     r1, 1, 0
    LOADCONST   r2, 504
    LOADCONST   r3, 100
    TABLE_NEW   r4, 0, 1
    INDEX_SET   r4, "name", "logo2"
    CALL        r0, 5, 1
    .line 43                                ; Box(40, 300, 100, 50, $40C040, {Name = "box", RoundLevel = 30})
    GLOBAL_GET  r0, "box"
    LOADCONST   r1, 40
    LOADCONST   r2, 300
    LOADCONST   r3, 100
    LOADCONST   r4, 50
    LOADCONST   r5, 0x40C040
    TABLE_NEW   r6, 0, 2
    INDEX_SET   r6, "name", "box"
    INDEX_SET   r6, "roundlevel", 30
    CALL        r0, 7, 1
    .line 44                                ; Circle(500, 300, 30, $E04060, {Name = "ball"})
    GLOBAL_GET  r0, "circle"
    LOADCONST   r1, 500
    LOADCONST   r2, 300
    LOADCONST   r3, 30
    LOADCONST   r4, 0xE04060
    TABLE_NEW   r5, 0, 1
    INDEX_SET   r5, "name", "ball"
    CALL        r0, 6, 1
    .line 45                                ; For i = 1 To 40 ... Next: every step moves the four layers
    LOADNUM     r0, 1, 0
    LOADCONST   r1, 40
    LOADNUM     r2, 1, 0
    SUB         r0, r0, r2                  ; the first step adds it back
    JUMP        move_step
move:
    .line 46                                ; TranslateLayer("logo1", 5, 2) : TranslateLayer("logo2", -3, 3)
    GLOBAL_GET  r3, "translatelayer"
    LOADCONST   r4, "logo1"
    LOADNUM     r5, 5, 0
    LOADNUM     r6, 2, 0
    CALL        r3, 4, 1
    GLOBAL_GET  r3, "translatelayer"
    LOADCONST   r4, "logo2"
    LOADCONST   r5, -3
    LOADNUM     r6, 3, 0
    CALL        r3, 4, 1
    .line 47                                ; TranslateLayer("box", 4, -1) : TranslateLayer("ball", -4, -1)
    GLOBAL_GET  r3, "translatelayer"
    LOADCONST   r4, "box"
    LOADNUM     r5, 4, 0
    LOADCONST   r6, -1
    CALL        r3, 4, 1
    GLOBAL_GET  r3, "translatelayer"
    LOADCONST   r4, "ball"
    LOADCONST   r5, -4
    LOADCONST   r6, -1
    CALL        r3, 4, 1
    .line 48                                ; pause(50)
    GLOBAL_GET  r3, "pause"
    LOADCONST   r4, 50
    CALL        r3, 2, 1
move_step:
    FORSTEP     r0, move
    .line 49                                ; SetLayerTransparency("ball", 96) : pause(500)
    GLOBAL_GET  r0, "setlayertransparency"
    LOADCONST   r1, "ball"
    LOADCONST   r2, 96
    CALL        r0, 3, 1
    GLOBAL_GET  r0, "pause"
    LOADCONST   r1, 500
    CALL        r0, 2, 1

    ; --- Scene 5: text in the built-in font and in the built-in TrueType face ------------------------
    .line 50                                ; SetFont(":::default_sans", 32) : SetFontColor($FFFFFF)
    GLOBAL_GET  r0, "consoleprint"
    LOADCONST   r1, "Scene 5: text in the built-in font and a TrueType face"
    CALL        r0, 2, 1
    GLOBAL_GET  r0, "setfont"
    LOADCONST   r1, ":::default_sans"
    LOADCONST   r2, 32
    CALL        r0, 3, 1
    GLOBAL_GET  r0, "setfontcolor"
    LOADCONST   r1, 0xFFFFFF
    CALL        r0, 2, 1
    .line 51                                ; TextOut(#CENTER, 24, "Quillmere player")
    GLOBAL_GET  r0, "textout"
    LOADCONST   r1, -100000
    LOADCONST   r2, 24
    LOADCONST   r3, "Quillmere player"
    CALL        r0, 4, 1
    .line 52                                ; SetFont("topaz", 8) : SetFontColor($FFE080)
    GLOBAL_GET  r0, "setfont"
    LOADCONST   r1, "topaz"
    LOADNUM     r2, 8, 0
    CALL        r0, 3, 1
    GLOBAL_GET  r0, "setfontcolor"
    LOADCONST   r1, 0xFFE080
    CALL        r0, 2, 1
    .line 53                                ; TextOut(20, 440, "Quillmere: pictures, layers, ...")
    GLOBAL_GET  r0, "textout"
    LOADCONST   r1, 20
    LOADCONST   r2, 440
    LOADCONST   r3, "Quillmere: pictures, layers, text, sound and a transition (8-pixel font)"
    CALL        r0, 4, 1
    .line 54                                ; pause(1500)
    GLOBAL_GET  r0, "pause"
    LOADCONST   r1, 1500
    CALL        r0, 2, 1

    ; --- Scene 6: a sample and a tone -----------------------------------------------------------------
    .line 60                                ; PlaySample(1) : pause(800)
    GLOBAL_GET  r0, "consoleprint"
    LOADCONST   r1, "Scene 6: a sample from a WAVE file and a tone made by the script"
    CALL        r0, 2, 1
    GLOBAL_GET  r0, "playsample"
    LOADNUM     r1, 1, 0
    CALL        r0, 2, 1
    GLOBAL_GET  r0, "pause"
    LOADCONST   r1, 800
    CALL        r0, 2, 1
    .line 61                                ; t = {} : For i = 0 To 6614: 0.3 s of 440 Hz at 22050 Hz, fading
    TABLE_NEW   r3, 0, 0
    LOADNUM     r0, 0, 0
    LOADCONST   r1, 6614
    LOADNUM     r2, 1, 0
    SUB         r0, r0, r2
    JUMP        tone_step
tone:
    .line 62                                ; t[i] = Sin(i * 2 * #PI * 440 / 22050) * 8000 * (1 - i / 6615)
    GLOBAL_GET  r4, "sin"
    MUL         r5, r0, 0.12537518099740117 ; 2 pi 440 / 22050
    CALL        r4, 2, 2
    DIV         r5, r0, 6615
    SUB         r5, 1, r5
    MUL         r5, r5, 8000
    MUL         r4, r4, r5
    INDEX_SET   r3, r0, r4
tone_step:
    FORSTEP     r0, tone
    .line 63                                ; CreateSample(2, t, 22050, #MONO16) : PlaySample(2)
    GLOBAL_GET  r4, "createsample"
    LOADNUM     r5, 2, 0
    COPY        r6, r3
    LOADCONST   r7, 22050
    LOADNUM     r8, 1, 0                    ; #MONO16
    CALL        r4, 5, 1
    GLOBAL_GET  r0, "playsample"
    LOADNUM     r1, 2, 0
    CALL        r0, 2, 1
    .line 64                                ; pause(1000)
    GLOBAL_GET  r0, "pause"
    LOADCONST   r1, 1000
    CALL        r0, 2, 1

    ; --- Scene 7: a button that changes its colour on a click; Escape ends the demo -------------------
    .line 70                                ; Box(440, 330, 160, 60, $C03030, {Name = "button", RoundLevel = 20})
    GLOBAL_GET  r0, "consoleprint"
    LOADCONST   r1, "Scene 7: click the red box to change its colour, press Escape to end"
    CALL        r0, 2, 1
    GLOBAL_GET  r0, "box"
    LOADCONST   r1, 440
    LOADCONST   r2, 330
    LOADCONST   r3, 160
    LOADCONST   r4, 60
    LOADCONST   r5, 0xC03030
    TABLE_NEW   r6, 0, 2
    INDEX_SET   r6, "name", "button"
    INDEX_SET   r6, "roundlevel", 20
    CALL        r0, 7, 1
    .line 71                                ; SetFontColor($FFFFFF) : TextOut(488, 356, "Click me")
    GLOBAL_GET  r0, "setfontcolor"
    LOADCONST   r1, 0xFFFFFF
    CALL        r0, 2, 1
    GLOBAL_GET  r0, "textout"
    LOADCONST   r1, 488
    LOADCONST   r2, 356
    LOADCONST   r3, "Click me"
    CALL        r0, 4, 1
    .line 72                                ; MakeButton(1, #SIMPLEBUTTON, 440, 330, 160, 60, {OnMouseUp = on_click})
    GLOBAL_GET  r0, "makebutton"
    LOADNUM     r1, 1, 0
    LOADNUM     r2, 0, 0                    ; #SIMPLEBUTTON
    LOADCONST   r3, 440
    LOADCONST   r4, 330
    LOADCONST   r5, 160
    LOADCONST   r6, 60
    TABLE_NEW   r7, 0, 1
    MAKECLOSURE r8, on_click
    INDEX_SET   r7, "onmouseup", r8
    CALL        r0, 8, 1
    .line 73                                ; snap = GetEnv("QM_DEMO_SNAPSHOT")
    GLOBAL_GET  r0, "getenv"
    LOADCONST   r1, "QM_DEMO_SNAPSHOT"
    CALL        r0, 2, 2
    TESTEQ      1, r0, ""
    JUMP        no_snapshot
    .line 74                                ; If snap <> "" Then SaveSnapshot(snap, #SNAPWINDOW, #IMGFMT_PNG)
    GLOBAL_GET  r1, "savesnapshot"
    COPY        r2, r0
    LOADNUM     r3, 0, 0                    ; #SNAPWINDOW
    LOADNUM     r4, 1, 0                    ; #IMGFMT_PNG
    CALL        r1, 4, 1
    ; a relative name was taken in the applet's folder, where the player runs it: say where
    ; If Not IsAbsolutePath(snap) Then snap = FullPath(GetCurrentDirectory(), snap)
    GLOBAL_GET  r1, "isabsolutepath"
    COPY        r2, r0
    CALL        r1, 2, 2
    TEST        r1, r1, 1                   ; absolute: shown as it is
    JUMP        say_snapshot
    GLOBAL_GET  r1, "fullpath"
    GLOBAL_GET  r2, "getcurrentdirectory"
    CALL        r2, 1, 2
    COPY        r3, r0
    CALL        r1, 3, 2
    COPY        r0, r1
say_snapshot:                               ; ConsolePrint("Saved a snapshot of the window to", snap)
    GLOBAL_GET  r1, "consoleprint"
    LOADCONST   r2, "Saved a snapshot of the window to"
    COPY        r3, r0
    CALL        r1, 3, 1
no_snapshot:
    .line 75                                ; until(20000 * pace)
    GLOBAL_GET  r0, "until"
    GLOBAL_GET  r1, "pace"
    MUL         r1, r1, 20000
    CALL        r0, 2, 1
    .line 76                                ; ConsolePrint("The end.")
    GLOBAL_GET  r0, "consoleprint"
    LOADCONST   r1, "The end."
    CALL        r0, 2, 1
    RETURN      r0, 1, 0

    ; until(t): handles events and waits until timer 1 has reached t milliseconds.
    .function until
        .linedefined 5
        .params 1
        .line 5
again:
        GLOBAL_GET  r1, "checkevents"
        CALL        r1, 1, 1
        GLOBAL_GET  r1, "wait"
        LOADNUM     r2, 10, 0
        LOADNUM     r3, 1, 0                ; #MILLISECONDS
        CALL        r1, 3, 1
        GLOBAL_GET  r1, "gettimer"
        LOADNUM     r2, 1, 0
        CALL        r1, 2, 2
        TESTLT      1, r1, r0
        JUMP        again
        RETURN      r0, 1, 0
    .end

    ; pause(ms): until(GetTimer(1) + ms * pace)
    .function pause
        .linedefined 6
        .params 1
        .line 6
        GLOBAL_GET  r1, "until"
        GLOBAL_GET  r2, "gettimer"
        LOADNUM     r3, 1, 0
        CALL        r2, 2, 2
        GLOBAL_GET  r3, "pace"
        MUL         r3, r3, r0
        ADD         r2, r2, r3
        CALL        r1, 2, 1
        RETURN      r0, 1, 0
    .end

    ; on_key(msg): If msg.key = "ESC" Then ConsolePrint("Escape pressed: goodbye.") : End()
    .function on_key
        .linedefined 7
        .params 1
        .line 7
        INDEX_GET   r1, r0, "key"
        TESTEQ      0, r1, "ESC"
        JUMP        other_key
        GLOBAL_GET  r1, "consoleprint"
        LOADCONST   r2, "Escape pressed: goodbye."
        CALL        r1, 2, 1
        GLOBAL_GET  r1, "end"
        CALL        r1, 1, 1
other_key:
        RETURN      r0, 1, 0
    .end

    ; on_click(msg): clicks = clicks + 1 : SetLayerStyle("button", {Color = colours[clicks Mod 3]})
    .function on_click
        .linedefined 8
        .params 1
        .line 8
        GLOBAL_GET  r1, "clicks"
        TESTEQ      0, r1, nil
        JUMP        counted
        LOADNUM     r1, 0, 0
counted:
        ADD         r1, r1, 1
        GLOBAL_SET  r1, "clicks"
        MOD         r1, r1, 3
        TABLE_NEW   r2, 3, 0                ; red, blue, green
        INDEX_SET   r2, 0, 0xC03030
        INDEX_SET   r2, 1, 0x3050D0
        INDEX_SET   r2, 2, 0x30A040
        INDEX_GET   r2, r2, r1
        GLOBAL_GET  r3, "setlayerstyle"
        LOADCONST   r4, "button"
        TABLE_NEW   r5, 0, 1
        INDEX_SET   r5, "color", r2
        CALL        r3, 3, 1
        GLOBAL_GET  r3, "consoleprint"
        LOADCONST   r4, "Click: the box changes its colour"
        CALL        r3, 2, 1
        RETURN      r0, 1, 0
    .end
.end
