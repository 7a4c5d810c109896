; Catch: a small game (docs/guide/game.md walks through it). Move the logo with the arrow keys and
; catch the red ball: every catch scores a point, chimes and puts the ball somewhere else. Space
; chimes too; Escape ends the game, and so do five seconds without a key.
;
; It loads logo.png and chime.wav from the applet's folder (copy them from demo/). Its state lives in
; globals (x, y, score, playing); each statement loads its command into a register and its arguments
; into the ones above it, and values that must outlive a call stay in registers below it.
.function main

    ; --- Pictures, sound and the scene ----------------------------------------------------------------
                                            ; LoadBrush(1, "logo.png", {LoadAlpha = True})
    GLOBAL_GET  r0, "loadbrush"
    LOADNUM     r1, 1, 0
    LOADCONST   r2, "logo.png"
    TABLE_NEW   r3, 0, 1
    INDEX_SET   r3, "loadalpha", 1
    CALL        r0, 4, 1
                                            ; LoadSample(1, "chime.wav")
    GLOBAL_GET  r0, "loadsample"
    LOADNUM     r1, 1, 0
    LOADCONST   r2, "chime.wav"
    CALL        r0, 3, 1
                                            ; CreateGradientBGPic(2, #LINEAR, $102040, $3070C0, 640, 480)
    GLOBAL_GET  r0, "creategradientbgpic"
    LOADNUM     r1, 2, 0
    LOADNUM     r2, 2, 0                    ; #LINEAR
    LOADCONST   r3, 0x102040
    LOADCONST   r4, 0x3070C0
    LOADCONST   r5, 640
    LOADCONST   r6, 480
    CALL        r0, 7, 1
                                            ; DisplayBGPic(2) : EnableLayers()
    GLOBAL_GET  r0, "displaybgpic"
    LOADNUM     r1, 2, 0
    CALL        r0, 2, 1
    GLOBAL_GET  r0, "enablelayers"
    CALL        r0, 1, 1
                                            ; DisplayBrush(1, 272, 192, {Name = "player"})
    GLOBAL_GET  r0, "displaybrush"
    LOADNUM     r1, 1, 0
    LOADCONST   r2, 272
    LOADNUM     r3, 192, 0
    TABLE_NEW   r4, 0, 1
    INDEX_SET   r4, "name", "player"
    CALL        r0, 5, 1
                                            ; SetFillStyle(#FILLCOLOR)
    GLOBAL_GET  r0, "setfillstyle"
    LOADNUM     r1, 1, 0                    ; #FILLCOLOR
    CALL        r0, 2, 1
                                            ; Circle(60, 60, 20, $E04060, {Name = "ball"})
    GLOBAL_GET  r0, "circle"                ; x, y: the top-left corner of the circle's box
    LOADNUM     r1, 60, 0
    LOADNUM     r2, 60, 0
    LOADNUM     r3, 20, 0
    LOADCONST   r4, 0xE04060
    TABLE_NEW   r5, 0, 1
    INDEX_SET   r5, "name", "ball"
    CALL        r0, 6, 1
                                            ; SetFont(":::default_sans", 28) : SetFontColor($FFFFFF)
    GLOBAL_GET  r0, "setfont"
    LOADCONST   r1, ":::default_sans"
    LOADNUM     r2, 28, 0
    CALL        r0, 3, 1
    GLOBAL_GET  r0, "setfontcolor"
    LOADCONST   r1, 0xFFFFFF
    CALL        r0, 2, 1
                                            ; TextOut(16, 12, "Score: 0", {Name = "score"})
    GLOBAL_GET  r0, "textout"
    LOADNUM     r1, 16, 0
    LOADNUM     r2, 12, 0
    LOADCONST   r3, "Score: 0"
    TABLE_NEW   r4, 0, 1
    INDEX_SET   r4, "name", "score"
    CALL        r0, 5, 1

    ; --- Keys and the state of the game ---------------------------------------------------------------
                                            ; Function caught() ... EndFunction (below)
    MAKECLOSURE r0, caught
    GLOBAL_SET  r0, "caught"
                                            ; InstallEventHandler({OnKeyDown = on_key})
    GLOBAL_GET  r0, "installeventhandler"
    TABLE_NEW   r1, 0, 1
    MAKECLOSURE r2, on_key
    INDEX_SET   r1, "onkeydown", r2
    CALL        r0, 2, 1
                                            ; x = 272 : y = 192 : score = 0 : playing = True
    LOADCONST   r0, 272
    GLOBAL_SET  r0, "x"
    LOADNUM     r0, 192, 0
    GLOBAL_SET  r0, "y"
    LOADNUM     r0, 0, 0
    GLOBAL_SET  r0, "score"
    LOADNUM     r0, 1, 0
    GLOBAL_SET  r0, "playing"
                                            ; StartTimer(1): the time since the last key
    GLOBAL_GET  r0, "starttimer"
    LOADNUM     r1, 1, 0
    CALL        r0, 2, 1
                                            ; ConsolePrint("Arrow keys move, Space chimes, Escape ends")
    GLOBAL_GET  r0, "consoleprint"
    LOADCONST   r1, "Arrow keys move, Space chimes, Escape ends"
    CALL        r0, 2, 1

    ; --- The game loop: one step every 20 ms ----------------------------------------------------------
frame:                                      ; While playing And GetTimer(1) < 5000
    GLOBAL_GET  r0, "playing"
    TEST        r0, r0, 0                   ; playing is False: the game is over
    JUMP        over
    GLOBAL_GET  r0, "gettimer"
    LOADNUM     r1, 1, 0
    CALL        r0, 2, 2
    TESTLT      0, r0, 5000                 ; five seconds without a key: over too
    JUMP        over
                                            ; CheckEvents(): runs on_key for the keys pressed
    GLOBAL_GET  r0, "checkevents"
    CALL        r0, 1, 1
                                            ; dx = IsKeyDown("RIGHT") - IsKeyDown("LEFT")
    GLOBAL_GET  r0, "iskeydown"
    LOADCONST   r1, "RIGHT"
    CALL        r0, 2, 2
    GLOBAL_GET  r1, "iskeydown"             ; called above r0, which holds the first answer
    LOADCONST   r2, "LEFT"
    CALL        r1, 2, 2
    SUB         r0, r0, r1                  ; dx in r0
                                            ; dy = IsKeyDown("DOWN") - IsKeyDown("UP")
    GLOBAL_GET  r1, "iskeydown"
    LOADCONST   r2, "DOWN"
    CALL        r1, 2, 2
    GLOBAL_GET  r2, "iskeydown"
    LOADCONST   r3, "UP"
    CALL        r2, 2, 2
    SUB         r1, r1, r2                  ; dy in r1
                                            ; If dx <> 0 Or dy <> 0
    TESTEQ      0, r0, 0
    JUMP        moved
    TESTEQ      0, r1, 0
    JUMP        moved
    JUMP        rest
moved:                                      ;   x = Limit(x + dx * 6, 0, 640 - 96)
    GLOBAL_GET  r2, "limit"
    GLOBAL_GET  r3, "x"
    MUL         r4, r0, 6
    ADD         r3, r3, r4
    LOADNUM     r4, 0, 0
    LOADCONST   r5, 544
    CALL        r2, 4, 2
    GLOBAL_SET  r2, "x"
                                            ;   y = Limit(y + dy * 6, 0, 480 - 96)
    GLOBAL_GET  r2, "limit"
    GLOBAL_GET  r3, "y"
    MUL         r4, r1, 6
    ADD         r3, r3, r4
    LOADNUM     r4, 0, 0
    LOADCONST   r5, 384
    CALL        r2, 4, 2
    GLOBAL_SET  r2, "y"
                                            ;   SetLayerStyle("player", {X = x, Y = y})
    GLOBAL_GET  r0, "setlayerstyle"
    LOADCONST   r1, "player"
    TABLE_NEW   r2, 0, 2
    GLOBAL_GET  r3, "x"
    INDEX_SET   r2, "x", r3
    GLOBAL_GET  r3, "y"
    INDEX_SET   r2, "y", r3
    CALL        r0, 3, 1
                                            ;   If Collision(#LAYER, "player", "ball") Then caught()
    GLOBAL_GET  r0, "collision"
    LOADNUM     r1, 22, 0                   ; #LAYER
    LOADCONST   r2, "player"
    LOADCONST   r3, "ball"
    CALL        r0, 4, 2
    TEST        r0, r0, 0
    JUMP        rest
    GLOBAL_GET  r0, "caught"
    CALL        r0, 1, 1
rest:                                       ; Wait(20, #MILLISECONDS) : Wend
    GLOBAL_GET  r0, "wait"
    LOADNUM     r1, 20, 0
    LOADNUM     r2, 1, 0                    ; #MILLISECONDS
    CALL        r0, 3, 1
    JUMP        frame

over:                                       ; ConsolePrint("Game over, score", score)
    GLOBAL_GET  r0, "consoleprint"
    LOADCONST   r1, "Game over, score"
    GLOBAL_GET  r2, "score"
    CALL        r0, 3, 1
    RETURN      r0, 1, 0

    ; on_key(msg): every key starts the five seconds again; Escape ends the game, Space chimes.
    ;   ResetTimer(1)
    ;   If msg.key = "ESC" Then playing = False
    ;   If msg.key = " " Then PlaySample(1)
    .function on_key
        .params 1
        GLOBAL_GET  r2, "resettimer"
        LOADNUM     r3, 1, 0
        CALL        r2, 2, 1
        INDEX_GET   r1, r0, "key"
        TESTEQ      0, r1, "ESC"
        JUMP        not_escape
        LOADNUM     r2, 0, 0
        GLOBAL_SET  r2, "playing"
not_escape:
        TESTEQ      0, r1, " "              ; Space arrives as " " (IsKeyDown calls it "SPACE")
        JUMP        done
        GLOBAL_GET  r2, "playsample"
        LOADNUM     r3, 1, 0
        CALL        r2, 2, 1
done:
        RETURN      r0, 1, 0
    .end

    ; caught(): a point, a chime and a new place for the ball.
    ;   score = score + 1
    ;   SetLayerStyle("score", {Text = "Score: " .. score})
    ;   PlaySample(1)
    ;   SetLayerStyle("ball", {X = Rnd(640 - 41), Y = Rnd(480 - 41)})
    .function caught
        GLOBAL_GET  r0, "score"
        ADD         r0, r0, 1
        GLOBAL_SET  r0, "score"
        GLOBAL_GET  r1, "setlayerstyle"
        LOADCONST   r2, "score"
        TABLE_NEW   r3, 0, 1
        LOADCONST   r4, "Score: "
        COPY        r5, r0
        JOIN        r4, r4, r5
        INDEX_SET   r3, "text", r4
        CALL        r1, 3, 1
        GLOBAL_GET  r1, "playsample"
        LOADNUM     r2, 1, 0
        CALL        r1, 2, 1
        GLOBAL_GET  r1, "rnd"               ; the ball's new x and y, kept in r0 and r1
        LOADCONST   r2, 599
        CALL        r1, 2, 2
        COPY        r0, r1
        GLOBAL_GET  r1, "rnd"
        LOADCONST   r2, 439
        CALL        r1, 2, 2
        GLOBAL_GET  r2, "setlayerstyle"
        LOADCONST   r3, "ball"
        TABLE_NEW   r4, 0, 2
        INDEX_SET   r4, "x", r0
        INDEX_SET   r4, "y", r1
        CALL        r2, 3, 1
        RETURN      r0, 1, 0
    .end
.end
