; The demo applet that `make run` plays: it greets, uses a string command, counts in a loop, catches
; an error of its own with an error handler and ends. It grows with the player.
;
;   DebugPrint("Hello from the Quillmere demo applet!")
;   DebugPrint("In capitals:", UpperStr("quillmere"))
;   For i = 1 To 3 Do ConsolePrint("Counting", i)
;   RaiseOnError(Function(code, msg, fn, line) DebugPrint("Caught error", code, msg, "in line", line) EndFunction)
;   Error("a deliberate error")
;   DebugPrint("Still running after the error.")
;   End(0)
.function main
    .source "@demo.qws"
    .line 1
    GLOBAL_GET  r0, "debugprint"
    LOADCONST   r1, "Hello from the Quillmere demo applet!"
    CALL        r0, 2, 1
    .line 2
    GLOBAL_GET  r0, "debugprint"
    LOADCONST   r1, "In capitals:"
    GLOBAL_GET  r2, "upperstr"
    LOADCONST   r3, "quillmere"
    CALL        r2, 2, 2
    CALL        r0, 3, 1
    .line 3
    LOADNUM     r4, 1, 0                ; index, limit, step
    LOADNUM     r5, 3, 0
    LOADNUM     r6, 1, 0
    SUB         r4, r4, r6              ; the first step adds it back
    JUMP        count_step
count:
    GLOBAL_GET  r7, "consoleprint"      ; above the loop's registers, which a call would overwrite
    LOADCONST   r8, "Counting"
    COPY        r9, r4
    CALL        r7, 3, 1
count_step:
    FORSTEP     r4, count
    .line 4
    GLOBAL_GET  r0, "raiseonerror"
    MAKECLOSURE r1, handler
    CALL        r0, 2, 1
    .line 5
    GLOBAL_GET  r0, "error"
    LOADCONST   r1, "a deliberate error"
    CALL        r0, 2, 1
    .line 6
    GLOBAL_GET  r0, "debugprint"
    LOADCONST   r1, "Still running after the error."
    CALL        r0, 2, 1
    .line 7
    GLOBAL_GET  r0, "end"
    LOADNUM     r1, 0, 0
    CALL        r0, 2, 1
    RETURN      r0, 1, 0

    .function handler                   ; (code, msg, fn, line)
        .linedefined 4
        .params 4
        .line 4
        GLOBAL_GET  r4, "debugprint"
        LOADCONST   r5, "Caught error"
        COPY        r6, r0
        COPY        r7, r1
        LOADCONST   r8, "in line"
        COPY        r9, r3
        CALL        r4, 6, 1
        RETURN      r0, 1, 0
    .end
.end
