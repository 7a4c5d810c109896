; For i = 1 To N : CreateBrush(i, 8, 8, $FF0000) : Next              ; N brushes, none shown
; For i = FIRST To LAST Step STEP : FreeBrush(i) : Next             ; 1 To N Step 1, or N To 1 Step -1
; N is 1000 here and the brushes are freed oldest first; run.sh writes its own count and order in place
; of the lines marked N, FIRST, LAST and STEP.
.function main
    .source "@freed_in_order.qws"
    .line 1
    LOADNUM     r0, 1, 0
    LOADCONST   r1, 1000            ; N
    LOADNUM     r2, 1, 0
    SUB         r0, r0, r2
    JUMP        made
make:
    GLOBAL_GET  r10, "createbrush"
    COPY        r11, r0
    LOADNUM     r12, 8, 0
    LOADNUM     r13, 8, 0
    LOADCONST   r14, 16711680
    CALL        r10, 5, 1
made:
    FORSTEP     r0, make
    .line 2
    LOADCONST   r0, 1               ; FIRST
    LOADCONST   r1, 1000            ; LAST
    LOADCONST   r2, 1               ; STEP
    SUB         r0, r0, r2
    JUMP        freed
free:
    GLOBAL_GET  r10, "freebrush"
    COPY        r11, r0
    CALL        r10, 2, 1
freed:
    FORSTEP     r0, free
    RETURN      r0, 1, 0
.end
