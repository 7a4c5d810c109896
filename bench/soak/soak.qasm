; The memory soak's script: loads the posting plug-in given as "-plugin <path>", installs handlers for
; its user messages and its events, and for "-seconds <n>" seconds serves events in the way
; "-mode <m>" says: 0 CheckEvents then Wait(20, #MILLISECONDS), again and again; 1 WaitEvent, again and
; again; 2 Wait alone, one second at a time, serving nothing until the end; 3 as 2 for the first two
; minutes, then as 0; 4 as 0, and before each CheckEvents frees and makes again by handle each of 64
; timers and 64 brushes kept in two rings. With "-shown 1" a small
; display is open meanwhile. At the end it serves what is waiting and prints the number of handler
; calls.
.function main
    .source "@soak.qws"
    .line 1
    GLOBAL_GET  r0, "getcommandline"
    CALL        r0, 1, 2
    GLOBAL_SET  r0, "args"
    LOADNUM     r1, 0, 0
    GLOBAL_SET  r1, "calls"
                                            ; LoadPlugin(args[0].param)
    GLOBAL_GET  r1, "loadplugin"
    INDEX_GET   r2, r0, 0
    INDEX_GET   r2, r2, "param"
    CALL        r1, 2, 1
                                            ; InstallEventHandler({OnUserMessage = on_any, OnSoakEvent = on_any})
    GLOBAL_GET  r1, "installeventhandler"
    TABLE_NEW   r2, 0, 2
    MAKECLOSURE r3, on_any
    INDEX_SET   r2, "onusermessage", r3
    INDEX_SET   r2, "onsoakevent", r3
    CALL        r1, 2, 1
                                            ; seconds = Val(args[1].param) : mode = Val(args[2].param)
    GLOBAL_GET  r1, "val"
    GLOBAL_GET  r2, "args"
    INDEX_GET   r2, r2, 1
    INDEX_GET   r2, r2, "param"
    CALL        r1, 2, 2
    GLOBAL_SET  r1, "seconds"
    GLOBAL_GET  r1, "val"
    GLOBAL_GET  r2, "args"
    INDEX_GET   r2, r2, 2
    INDEX_GET   r2, r2, "param"
    CALL        r1, 2, 2
    GLOBAL_SET  r1, "mode"
                                            ; If Val(args[3].param) = 1 Then CreateDisplay(2, {Width = 64, Height = 48}) : OpenDisplay(2)
    GLOBAL_GET  r1, "val"
    GLOBAL_GET  r2, "args"
    INDEX_GET   r2, r2, 3
    INDEX_GET   r2, r2, "param"
    CALL        r1, 2, 2
    TESTEQ      0, r1, 1
    JUMP        no_window
    GLOBAL_GET  r1, "createdisplay"
    LOADNUM     r2, 2, 0
    TABLE_NEW   r3, 0, 2
    INDEX_SET   r3, "width", 64
    INDEX_SET   r3, "height", 48
    CALL        r1, 3, 1
    GLOBAL_GET  r1, "opendisplay"
    LOADNUM     r2, 2, 0
    CALL        r1, 2, 1
no_window:                                  ; If mode = 4 Then fill the rings
    GLOBAL_GET  r1, "mode"
    TESTEQ      0, r1, 4
    JUMP        no_rings
    TABLE_NEW   r20, 0, 0
    GLOBAL_SET  r20, "timers"
    TABLE_NEW   r20, 0, 0
    GLOBAL_SET  r20, "brushes"
    LOADNUM     r20, 0, 0                   ; For k = 0 To 63
    LOADNUM     r21, 63, 0
    LOADNUM     r22, 1, 0
    SUB         r20, r20, r22
    JUMP        filled
fill:                                       ;   timers[k] = StartTimer(Nil) : brushes[k] = CreateBrush(Nil, 8, 8)
    GLOBAL_GET  r23, "starttimer"
    CLEAR       r24, r24
    CALL        r23, 2, 2
    GLOBAL_GET  r24, "timers"
    INDEX_SET   r24, r20, r23
    GLOBAL_GET  r23, "createbrush"
    CLEAR       r24, r24
    LOADNUM     r25, 8, 0
    LOADNUM     r26, 8, 0
    CALL        r23, 4, 2
    GLOBAL_GET  r24, "brushes"
    INDEX_SET   r24, r20, r23
filled:
    FORSTEP     r20, fill
no_rings:                                   ; StartTimer(1)
    GLOBAL_GET  r1, "starttimer"
    LOADNUM     r2, 1, 0
    CALL        r1, 2, 1
serve:                                      ; Repeat
    GLOBAL_GET  r1, "mode"
    TESTEQ      0, r1, 4
    JUMP        not_churn
    LOADNUM     r20, 0, 0                   ;   mode 4: For k = 0 To 63
    LOADNUM     r21, 63, 0
    LOADNUM     r22, 1, 0
    SUB         r20, r20, r22
    JUMP        churned
churn:                                      ;     StopTimer(timers[k]) : timers[k] = StartTimer(Nil)
    GLOBAL_GET  r23, "stoptimer"
    GLOBAL_GET  r24, "timers"
    INDEX_GET   r24, r24, r20
    CALL        r23, 2, 1
    GLOBAL_GET  r23, "starttimer"
    CLEAR       r24, r24
    CALL        r23, 2, 2
    GLOBAL_GET  r24, "timers"
    INDEX_SET   r24, r20, r23
                                            ;     FreeBrush(brushes[k]) : brushes[k] = CreateBrush(Nil, 8, 8)
    GLOBAL_GET  r23, "freebrush"
    GLOBAL_GET  r24, "brushes"
    INDEX_GET   r24, r24, r20
    CALL        r23, 2, 1
    GLOBAL_GET  r23, "createbrush"
    CLEAR       r24, r24
    LOADNUM     r25, 8, 0
    LOADNUM     r26, 8, 0
    CALL        r23, 4, 2
    GLOBAL_GET  r24, "brushes"
    INDEX_SET   r24, r20, r23
churned:
    FORSTEP     r20, churn
    LOADNUM     r1, 0, 0                    ;   then as mode 0
not_churn:
    TESTEQ      0, r1, 3
    JUMP        not_late
                                            ;   mode 3: as 2 until GetTimer(1) >= 120000, then as 0
    GLOBAL_GET  r3, "gettimer"
    LOADNUM     r4, 1, 0
    CALL        r3, 2, 2
    LOADNUM     r1, 2, 0
    TESTLT      1, r3, 120000
    JUMP        not_late
    LOADNUM     r1, 0, 0
not_late:
    TESTEQ      0, r1, 0
    JUMP        not_check
                                            ;   mode 0: CheckEvents() : Wait(20, #MILLISECONDS)
    GLOBAL_GET  r3, "checkevents"
    CALL        r3, 1, 1
    GLOBAL_GET  r3, "wait"
    LOADNUM     r4, 20, 0
    LOADNUM     r5, 1, 0                    ; #MILLISECONDS
    CALL        r3, 3, 1
    JUMP        until
not_check:
    TESTEQ      0, r1, 1
    JUMP        not_waitevent
                                            ;   mode 1: WaitEvent()
    GLOBAL_GET  r3, "waitevent"
    CALL        r3, 1, 1
    JUMP        until
not_waitevent:                              ;   mode 2: Wait(1, #SECONDS)
    GLOBAL_GET  r3, "wait"
    LOADNUM     r4, 1, 0
    LOADNUM     r5, 0, 0                    ; #SECONDS
    CALL        r3, 3, 1
until:                                      ; Until GetTimer(1) >= seconds * 1000
    GLOBAL_GET  r3, "gettimer"
    LOADNUM     r4, 1, 0
    CALL        r3, 2, 2
    GLOBAL_GET  r4, "seconds"
    MUL         r4, r4, 1000
    TESTLT      1, r3, r4
    JUMP        serve
                                            ; CheckEvents() : DebugPrint("handler calls", calls)
    GLOBAL_GET  r3, "checkevents"
    CALL        r3, 1, 1
    GLOBAL_GET  r3, "debugprint"
    LOADCONST   r4, "handler calls"
    GLOBAL_GET  r5, "calls"
    CALL        r3, 3, 1
    RETURN      r0, 1, 0

    .function on_any                        ; calls = calls + 1
        .params 1
        GLOBAL_GET  r1, "calls"
        ADD         r1, r1, 1
        GLOBAL_SET  r1, "calls"
        RETURN      r0, 1, 0
    .end
.end
