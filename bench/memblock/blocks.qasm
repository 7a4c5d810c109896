; N memory blocks of 16 bytes, then one loop over all of them of each of:
;   For i = 1 To N : AllocMem(i, 16) : Next                                  ; alloc
;   For i = 1 To N : GetMemPointer(i) : Next                                 ; pointer
;   For i = 1 To N : Peek(i, 0) : Next                                       ; peek
;   For i = 1 To N : AllocMemFromPointer(N + i, GetMemPointer(i), 8) : Next  ; inside (a block in each)
;   For i = N To 1 Step -1 : FreeMem(i) : Next                               ; free (newest first)
; with DebugPrint(name, milliseconds) after each loop, from GetTimer(1). N is 1000 here; run.sh writes its
; own count in place of the lines marked N.
.function main
    .source "@blocks.qws"
    .line 1
    GLOBAL_GET  r10, "starttimer"
    LOADNUM     r11, 1, 0
    CALL        r10, 2, 1
    LOADNUM     r10, 0, 0
    GLOBAL_SET  r10, "last"
    MAKECLOSURE r9, lap
    LOADNUM     r0, 1, 0
    LOADCONST   r1, 1000                ; N
    LOADNUM     r2, 1, 0
    SUB         r0, r0, r2
    JUMP        allocated
alloc:
    GLOBAL_GET  r10, "allocmem"
    COPY        r11, r0
    LOADNUM     r12, 16, 0
    CALL        r10, 3, 1
allocated:
    FORSTEP     r0, alloc
    COPY        r10, r9
    LOADCONST   r11, "alloc"
    CALL        r10, 2, 1

    LOADNUM     r0, 1, 0
    LOADCONST   r1, 1000                ; N
    LOADNUM     r2, 1, 0
    SUB         r0, r0, r2
    JUMP        pointed
point:
    GLOBAL_GET  r10, "getmempointer"
    COPY        r11, r0
    CALL        r10, 2, 1
pointed:
    FORSTEP     r0, point
    COPY        r10, r9
    LOADCONST   r11, "pointer"
    CALL        r10, 2, 1

    LOADNUM     r0, 1, 0
    LOADCONST   r1, 1000                ; N
    LOADNUM     r2, 1, 0
    SUB         r0, r0, r2
    JUMP        peeked
peek:
    GLOBAL_GET  r10, "peek"
    COPY        r11, r0
    LOADNUM     r12, 0, 0
    CALL        r10, 3, 1
peeked:
    FORSTEP     r0, peek
    COPY        r10, r9
    LOADCONST   r11, "peek"
    CALL        r10, 2, 1

    LOADNUM     r0, 1, 0
    LOADCONST   r1, 1000                ; N
    LOADNUM     r2, 1, 0
    SUB         r0, r0, r2
    JUMP        made_inside
inside:
    GLOBAL_GET  r10, "allocmemfrompointer"
    ADD         r11, r0, r1
    GLOBAL_GET  r12, "getmempointer"
    COPY        r13, r0
    CALL        r12, 2, 2
    LOADNUM     r13, 8, 0
    CALL        r10, 4, 1
made_inside:
    FORSTEP     r0, inside
    COPY        r10, r9
    LOADCONST   r11, "inside"
    CALL        r10, 2, 1

    LOADCONST   r0, 1000                ; N
    LOADNUM     r1, 1, 0
    LOADCONST   r2, -1
    SUB         r0, r0, r2
    JUMP        freed
free:
    GLOBAL_GET  r10, "freemem"
    COPY        r11, r0
    CALL        r10, 2, 1
freed:
    FORSTEP     r0, free
    COPY        r10, r9
    LOADCONST   r11, "free"
    CALL        r10, 2, 1
    RETURN      r0, 1, 0

    .function lap                       ; DebugPrint(name, GetTimer(1) - last) : last = GetTimer(1)
        .params 1
        GLOBAL_GET  r1, "gettimer"
        LOADNUM     r2, 1, 0
        CALL        r1, 2, 2
        GLOBAL_GET  r2, "debugprint"
        COPY        r3, r0
        GLOBAL_GET  r4, "last"
        SUB         r4, r1, r4
        CALL        r2, 3, 1
        GLOBAL_SET  r1, "last"
        RETURN      r0, 1, 0
    .end
.end
