; Viewer: shows the pictures in the applet's folder one after another, each with a cross-fade, in a
; window that scales them (docs/guide/viewer.md walks through it): the window takes each picture's
; shape within a box of 640 x 480, whatever the picture's own size. A key shows the next picture at
; once, "+" and "-" make the box larger or smaller, Escape ends. Each picture stays two seconds, and
; after the last one the viewer ends by itself.
;
; Its state lives in globals; the loop over the pictures keeps its counter in r0 to r2 and makes
; every call from r3 up, so that no call can touch the counter.
.function main

    ; --- A window that scales what it shows -----------------------------------------------------------
                                            ; SetDisplayAttributes({Title = "Viewer", Sizeable = True,
                                            ;   ScaleMode = #SCALEMODE_AUTO})
    GLOBAL_GET  r0, "setdisplayattributes"
    TABLE_NEW   r1, 0, 3
    INDEX_SET   r1, "title", "Viewer"
    INDEX_SET   r1, "sizeable", 1
    INDEX_SET   r1, "scalemode", 1          ; #SCALEMODE_AUTO
    CALL        r0, 2, 1

    ; --- The pictures of the folder -------------------------------------------------------------------
                                            ; files = {} : dirs = {}
    TABLE_NEW   r0, 0, 0
    GLOBAL_SET  r0, "files"
    TABLE_NEW   r0, 0, 0
    GLOBAL_SET  r0, "dirs"
                                            ; n = ReadDirectory(".", files, dirs)
    GLOBAL_GET  r0, "readdirectory"
    LOADCONST   r1, "."
    GLOBAL_GET  r2, "files"
    GLOBAL_GET  r3, "dirs"
    CALL        r0, 4, 2                    ; keeps one result: the number of files
    GLOBAL_SET  r0, "n"
                                            ; pictures = {} : count = 0
    TABLE_NEW   r0, 0, 0
    GLOBAL_SET  r0, "pictures"
    LOADNUM     r0, 0, 0
    GLOBAL_SET  r0, "count"
                                            ; For i = 0 To n - 1
    LOADNUM     r0, 0, 0
    GLOBAL_GET  r1, "n"
    SUB         r1, r1, 1
    LOADNUM     r2, 1, 0
    SUB         r0, r0, r2                  ; the first step adds it back
    JUMP        pick_step
pick:                                       ;   name = LowerStr(files[i])
    GLOBAL_GET  r3, "lowerstr"
    GLOBAL_GET  r4, "files"
    INDEX_GET   r4, r4, r0
    CALL        r3, 2, 2
                                            ;   If MatchPattern(name, "*.png;*.jpg;*.jpeg;*.bmp;*.gif")
    GLOBAL_GET  r4, "matchpattern"
    COPY        r5, r3
    LOADCONST   r6, "*.png;*.jpg;*.jpeg;*.bmp;*.gif"
    CALL        r4, 3, 2
    TEST        r4, r4, 0
    JUMP        pick_step
                                            ;     pictures[count] = files[i] : count = count + 1
    GLOBAL_GET  r3, "pictures"
    GLOBAL_GET  r4, "count"
    GLOBAL_GET  r5, "files"
    INDEX_GET   r5, r5, r0
    INDEX_SET   r3, r4, r5
    ADD         r4, r4, 1
    GLOBAL_SET  r4, "count"
pick_step:                                  ; Next
    FORSTEP     r0, pick
                                            ; If count = 0
    GLOBAL_GET  r0, "count"
    TESTEQ      0, r0, 0
    JUMP        found
                                            ;   ConsolePrint("No pictures (PNG, JPEG, BMP, GIF) in",
                                            ;     GetCurrentDirectory())
    GLOBAL_GET  r0, "consoleprint"
    LOADCONST   r1, "No pictures (PNG, JPEG, BMP, GIF) in"
    GLOBAL_GET  r2, "getcurrentdirectory"
    CALL        r2, 1, 2
    CALL        r0, 3, 1
    RETURN      r0, 1, 0                    ;   and that is all

found:
    ; --- Keys -----------------------------------------------------------------------------------------
                                            ; Function fit() ... EndFunction (below)
    MAKECLOSURE r0, fit
    GLOBAL_SET  r0, "fit"
                                            ; InstallEventHandler({OnKeyDown = on_key})
    GLOBAL_GET  r0, "installeventhandler"
    TABLE_NEW   r1, 0, 1
    MAKECLOSURE r2, on_key
    INDEX_SET   r1, "onkeydown", r2
    CALL        r0, 2, 1
                                            ; size = 4 : quit = False
    LOADNUM     r0, 4, 0
    GLOBAL_SET  r0, "size"
    LOADNUM     r0, 0, 0
    GLOBAL_SET  r0, "quit"

    ; --- One picture after another --------------------------------------------------------------------
                                            ; For i = 0 To count - 1
    LOADNUM     r0, 0, 0
    GLOBAL_GET  r1, "count"
    SUB         r1, r1, 1
    LOADNUM     r2, 1, 0
    SUB         r0, r0, r2
    JUMP        show_step
show:                                       ;   id = 2 + i Mod 2: the picture on show stays until
    MOD         r3, r0, 2                   ;   the next one has replaced it
    ADD         r3, r3, 2
    GLOBAL_SET  r3, "id"
                                            ;   err = LoadBGPic(id, pictures[i]), a catching call
    GLOBAL_GET  r3, "loadbgpic"
    GLOBAL_GET  r4, "id"
    GLOBAL_GET  r5, "pictures"
    INDEX_GET   r5, r5, r0
    CALL_CATCH  r3, 3, 2                    ; r3 = 0, or the error code the command returned
                                            ;   If err <> 0
    TESTEQ      1, r3, 0
    JUMP        loaded
                                            ;     ConsolePrint("Skipped", pictures[i], GetErrorName(err))
    GLOBAL_GET  r4, "consoleprint"
    LOADCONST   r5, "Skipped"
    GLOBAL_GET  r6, "pictures"
    INDEX_GET   r6, r6, r0
    GLOBAL_GET  r7, "geterrorname"
    COPY        r8, r3
    CALL        r7, 2, 2
    CALL        r4, 4, 1
    JUMP        show_step
loaded:                                     ;   Else
                                            ;     width = GetAttribute(#BGPIC, id, #ATTRWIDTH)
    GLOBAL_GET  r3, "getattribute"
    LOADNUM     r4, 1, 0                    ; #BGPIC
    GLOBAL_GET  r5, "id"
    LOADNUM     r6, 0, 0                    ; #ATTRWIDTH
    CALL        r3, 4, 2
    GLOBAL_SET  r3, "width"
                                            ;     height = GetAttribute(#BGPIC, id, #ATTRHEIGHT)
    GLOBAL_GET  r3, "getattribute"
    LOADNUM     r4, 1, 0
    GLOBAL_GET  r5, "id"
    LOADNUM     r6, 1, 0                    ; #ATTRHEIGHT
    CALL        r3, 4, 2
    GLOBAL_SET  r3, "height"
                                            ;     ConsolePrint("Showing", pictures[i], width, "x", height)
    GLOBAL_GET  r3, "consoleprint"
    LOADCONST   r4, "Showing"
    GLOBAL_GET  r5, "pictures"
    INDEX_GET   r5, r5, r0
    GLOBAL_GET  r6, "width"
    LOADCONST   r7, "x"
    GLOBAL_GET  r8, "height"
    CALL        r3, 6, 1
                                            ;     DisplayTransitionFX(id, {Type = #CROSSFADE}) : fit()
    GLOBAL_GET  r3, "displaytransitionfx"
    GLOBAL_GET  r4, "id"
    TABLE_NEW   r5, 0, 1
    INDEX_SET   r5, "type", 115             ; #CROSSFADE
    CALL        r3, 3, 1
    GLOBAL_GET  r3, "fit"
    CALL        r3, 1, 1
                                            ;     skip = False : StartTimer(1)
    LOADNUM     r3, 0, 0
    GLOBAL_SET  r3, "skip"
    GLOBAL_GET  r3, "starttimer"
    LOADNUM     r4, 1, 0
    CALL        r3, 2, 1
wait:                                       ;     Repeat
                                            ;       CheckEvents() : Wait(20, #MILLISECONDS)
    GLOBAL_GET  r3, "checkevents"
    CALL        r3, 1, 1
    GLOBAL_GET  r3, "wait"
    LOADNUM     r4, 20, 0
    LOADNUM     r5, 1, 0                    ; #MILLISECONDS
    CALL        r3, 3, 1
                                            ;     Until skip Or quit Or GetTimer(1) >= 2000
    GLOBAL_GET  r3, "skip"
    TEST        r3, r3, 1
    JUMP        shown
    GLOBAL_GET  r3, "quit"
    TEST        r3, r3, 1
    JUMP        shown
    GLOBAL_GET  r3, "gettimer"
    LOADNUM     r4, 1, 0
    CALL        r3, 2, 2
    TESTLT      1, r3, 2000
    JUMP        wait
shown:                                      ;   If quit Then Break
    GLOBAL_GET  r3, "quit"
    TEST        r3, r3, 1
    JUMP        done
show_step:                                  ; Next
    FORSTEP     r0, show
done:                                       ; ConsolePrint("The end.")
    GLOBAL_GET  r0, "consoleprint"
    LOADCONST   r1, "The end."
    CALL        r0, 2, 1
    RETURN      r0, 1, 0

    ; on_key(msg): Escape ends, "+" and "-" make the box larger or smaller, any other key skips to the
    ; next picture.
    ;   If msg.key = "ESC" Then quit = True
    ;   ElseIf msg.key = "+" Then size = Limit(size + 1, 2, 8) : fit()
    ;   ElseIf msg.key = "-" Then size = Limit(size - 1, 2, 8) : fit()
    ;   Else skip = True
    .function on_key
        .params 1
        INDEX_GET   r1, r0, "key"
        TESTEQ      0, r1, "ESC"
        JUMP        not_escape
        LOADNUM     r2, 1, 0
        GLOBAL_SET  r2, "quit"
        RETURN      r0, 1, 0
not_escape:
        LOADNUM     r2, 1, 0                ; the step of the box's size
        TESTEQ      1, r1, "+"
        JUMP        resize
        LOADCONST   r2, -1
        TESTEQ      1, r1, "-"
        JUMP        resize
        LOADNUM     r2, 1, 0
        GLOBAL_SET  r2, "skip"
        RETURN      r0, 1, 0
resize:                                     ; size = Limit(size + step, 2, 8) : fit()
        GLOBAL_GET  r3, "limit"
        GLOBAL_GET  r4, "size"
        ADD         r4, r4, r2
        LOADNUM     r5, 2, 0
        LOADNUM     r6, 8, 0
        CALL        r3, 4, 2
        GLOBAL_SET  r3, "size"
        GLOBAL_GET  r3, "fit"
        CALL        r3, 1, 1
        RETURN      r0, 1, 0
    .end

    ; fit(): the window takes the shape of the picture (width x height) inside a box of size * 160
    ; by size * 120 pixels; the scale engine stretches the picture to the window.
    ;   boxw = size * 160 : boxh = size * 120
    ;   If width * boxh > height * boxw       ; wider than the box: as wide as the box
    ;     SetDisplayAttributes({ScaleWidth = boxw, ScaleHeight = Int(height * boxw / width)})
    ;   Else                                  ; as high as the box
    ;     SetDisplayAttributes({ScaleWidth = Int(width * boxh / height), ScaleHeight = boxh})
    ;   EndIf
    .function fit
        GLOBAL_GET  r0, "size"              ; boxw in r0, boxh in r1
        MUL         r1, r0, 120
        MUL         r0, r0, 160
        GLOBAL_GET  r2, "width"             ; width in r2, height in r3
        GLOBAL_GET  r3, "height"
        MUL         r4, r2, r1
        MUL         r5, r3, r0
        TESTLT      0, r5, r4               ; width * boxh > height * boxw?
        JUMP        high
        GLOBAL_GET  r4, "int"               ; as wide as the box
        MUL         r5, r3, r0
        DIV         r5, r5, r2
        CALL        r4, 2, 2
        COPY        r1, r4
        JUMP        set
high:
        GLOBAL_GET  r4, "int"               ; as high as the box
        MUL         r5, r2, r1
        DIV         r5, r5, r3
        CALL        r4, 2, 2
        COPY        r0, r4
set:
        GLOBAL_GET  r4, "setdisplayattributes"
        TABLE_NEW   r5, 0, 2
        INDEX_SET   r5, "scalewidth", r0
        INDEX_SET   r5, "scaleheight", r1
        CALL        r4, 2, 1
        RETURN      r0, 1, 0
    .end
.end
