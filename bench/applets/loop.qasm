; Local s = 0 : For i = 1 To 10000000
;     s = s + i * 2
; Next
; DebugPrint(s)
.function main
    .source "@loop.qws"
    .line 1
    LOADNUM     r5, 0, 0
    LOADNUM     r0, 1, 0
    LOADCONST   r1, 10000000
    LOADNUM     r2, 1, 0
    SUB         r0, r0, r2
    JUMP        step
body:
    .line 2
    MUL         r4, r0, 2
    ADD         r5, r5, r4
step:
    .line 3
    FORSTEP     r0, body
    .line 4
    GLOBAL_GET  r6, "debugprint"
    COPY        r7, r5
    CALL        r6, 2, 1
    RETURN      r0, 1, 0
.end
