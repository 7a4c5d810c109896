; Function fib(n)
;     If n < 2 Then Return(n)
;     Return(fib(n - 1) + fib(n - 2))
; EndFunction
; r = fib(30)
; DebugPrint(r)
.function main
    .source "@fib.qws"
    .line 1
    MAKECLOSURE r0, fib
    GLOBAL_SET  r0, "fib"
    .line 5
    GLOBAL_GET  r0, "fib"
    LOADNUM     r1, 30, 0
    CALL        r0, 2, 2
    GLOBAL_SET  r0, "r"
    .line 6
    GLOBAL_GET  r5, "debugprint"
    GLOBAL_GET  r6, "r"
    CALL        r5, 2, 1
    RETURN      r0, 1, 0

    .function fib
        .linedefined 1
        .params 1
        .regs 35                ; a frame as generous as a compiler may declare: r0..r3 are used
        .line 2
        TESTLT      0, r0, 2
        JUMP        recurse
        RETURN      r0, 2, 0
    recurse:
        .line 3
        GLOBAL_GET  r1, "fib"
        SUB         r2, r0, 1
        CALL        r1, 2, 2
        GLOBAL_GET  r2, "fib"
        SUB         r3, r0, 2
        CALL        r2, 2, 2
        ADD         r1, r1, r2
        RETURN      r1, 2, 0
        .line 4
        RETURN      r0, 1, 0
    .end
.end
